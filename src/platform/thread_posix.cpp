/*
 * Runs the body on a std::thread and detaches it at once.
 */
#include <thread>

#include "platform/thread.h"

namespace tc::platform {

void start_detached(std::move_only_function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace tc::platform
