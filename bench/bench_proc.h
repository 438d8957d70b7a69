// What /proc says of a benchmarked process.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The number after `name` in `text` ("VmRSS:" in /proc/PID/status); -1 when it is not there.
inline long field(const std::string& text, const std::string& name) {
  auto pos = text.find(name);
  if (pos == std::string::npos) return -1;
  return std::atol(text.c_str() + pos + name.size());
}

// CPU seconds of the whole process (all its threads, live and ended; not its children).
inline double cpu_seconds(pid_t pid) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) in >> skip;
  double utime = 0, stime = 0;
  in >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
