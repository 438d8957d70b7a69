// The project's error for what std::filesystem reports as a std::error_code:
// a code of the system's own category is the system's (system_os_error),
// any other an errno value (os_error).
#pragma once

#include <system_error>

#include "common/error.h"

namespace tc {

inline Error os_error(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return system_os_error(static_cast<unsigned long>(ec.value()));
  return os_error(ec.value());
}

}  // namespace tc
