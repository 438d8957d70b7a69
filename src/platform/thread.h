// Threads nobody joins.
#pragma once

#include <functional>

namespace tc::platform {

// Runs `body` on a thread of its own that nobody waits for. Throws
// std::system_error when the thread cannot be started, as std::thread does;
// an exception that leaves `body` ends the program, as it does there.
//
// On Windows the thread is started with CreateThread, not std::thread: the
// MinGW-w64 thread library that std::thread rests on can crash, or leave the
// thread unstarted, when a thread is detached on a loaded machine.
void start_detached(std::move_only_function<void()> body);

}  // namespace tc::platform
