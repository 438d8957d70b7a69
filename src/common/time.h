// UTC time stamps in the two RFC 3339 forms the connector writes.
#pragma once

#include <chrono>
#include <string>

namespace tc {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Record form: "+00:00" offset, fraction of 0, 3, 6 or 9 digits as needed.
std::string rfc3339_record(SystemTime t);
std::string now_rfc3339_record();
// Trace form: always milliseconds (truncated), "Z" suffix.
std::string rfc3339_trace(SystemTime t);
std::string now_rfc3339_trace();

}  // namespace tc
