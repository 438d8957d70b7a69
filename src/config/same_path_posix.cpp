#include "config/config.h"

namespace tc::config {

bool same_system_path(std::string_view a, std::string_view b) { return same_path(a, b); }

}  // namespace tc::config
