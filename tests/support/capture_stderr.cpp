#include "support/capture_stderr.h"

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

}  // namespace tc::test
