#include "workspace/text_util.h"

#include "common/utf8.h"

namespace tc::workspace {

std::string clean_output(std::string_view raw) {
  std::string valid = to_valid_utf8(raw);
  return std::string(trim_unicode(valid));
}

}  // namespace tc::workspace
