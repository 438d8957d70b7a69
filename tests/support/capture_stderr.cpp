#include "support/capture_stderr.h"

#include <regex>

namespace tc::test {

std::vector<std::string> StderrCapture::lines() const {
  std::vector<std::string> out;
  std::string all = text();
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    out.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> trace_phases(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  std::regex re("phase=(\\S+) ?(.*)$");
  for (const auto& l : lines) {
    std::smatch m;
    if (std::regex_search(l, m, re)) out.push_back(m[1].str() + " " + m[2].str());
    else out.push_back(l);
  }
  return out;
}

}  // namespace tc::test
