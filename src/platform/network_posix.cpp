#include "platform/network.h"

namespace tc::platform {

Result<void> start_networking() { return {}; }

}  // namespace tc::platform
