// The names of this machine before it is paired.
#pragma once

#include <string>

namespace tc::config {

// "dev-" and 16 lower-case hexadecimal digits of SHA-256 over the default
// device label followed by the profile folder's path; the same on every call
// for one machine and user.
std::string derive_device_id();

// The machine's name for people when the user gives none.
std::string default_device_label();

}  // namespace tc::config
