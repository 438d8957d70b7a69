/*
 * Formats system clock times as UTC text. split breaks a nanosecond time point into calendar and
 * clock fields, both formatters print from those fields, and the now_ functions pass in the
 * current time. The trace form of "now" also keeps its last text per thread.
 */
#include "common/time.h"

#include <cstdint>
#include <cstdio>

namespace tc {
namespace {

struct Parts {
  int year;
  unsigned month, day, hour, minute, second;
  long long nanos;
};

Parts split(SystemTime t) {
  using namespace std::chrono;
  // floor rounds towards the past, so times before 1970 keep the right day and a non-negative
  // remainder: one second before the epoch gives 1969-12-31 and 23:59:59.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  return Parts{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()), static_cast<unsigned>(hms.hours().count()),
               static_cast<unsigned>(hms.minutes().count()),
               static_cast<unsigned>(hms.seconds().count()),
               static_cast<long long>(hms.subseconds().count())};
}

// The system clock's tick differs between platforms; the cast brings it to the nanoseconds
// SystemTime is made of.
SystemTime now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace

std::string rfc3339_record(SystemTime t) {
  Parts p = split(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", p.year, p.month, p.day,
                        p.hour, p.minute, p.second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (p.nanos != 0) {
    // Picks the shortest form that loses nothing: 120000000 ns gives ".120", 1500000 ns gives
    // ".001500", and 1500 ns needs all nine digits, ".000001500".
    if (p.nanos % 1000000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03lld", p.nanos / 1000000);
    else if (p.nanos % 1000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06lld", p.nanos / 1000);
    else
      n = std::snprintf(buf, sizeof buf, ".%09lld", p.nanos);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

// The integer division cuts the fraction off, so 999999999 ns prints as ".999" and never carries
// into the next second.
std::string rfc3339_trace(SystemTime t) {
  Parts p = split(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u.%03lldZ", p.year, p.month,
                        p.day, p.hour, p.minute, p.second, p.nanos / 1000000);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string now_rfc3339_record() { return rfc3339_record(now()); }
std::string now_rfc3339_trace() {
  // A stream writes several trace lines a millisecond: format each millisecond once per thread.
  thread_local std::int64_t last_ms = -1;
  thread_local std::string last_text;
  const SystemTime t = now();
  const std::int64_t ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  // Text within one millisecond is identical, because the formatter drops anything finer. Testing
  // for inequality, not for a later time, also refreshes the text when the clock is set back.
  if (ms != last_ms) {
    last_text = rfc3339_trace(t);
    last_ms = ms;
  }
  return last_text;
}

}  // namespace tc
