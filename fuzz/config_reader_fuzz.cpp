// The configuration reader and the JSON syntax check built on it.
#include "common/json.h"
#include "config/config.h"
#include "fuzz.h"

namespace {

void one(std::string_view text) {
  auto config = tc::config::deserialize_connector_config(text);
  if (config) {
    // What was read is written back and read again to the same records.
    auto written = tc::config::serialize_connector_config(*config);
    if (written) {
      auto again = tc::config::deserialize_connector_config(*written);
      tc::fuzz::check(again.has_value(), "a written configuration reads back");
      auto rewritten = tc::config::serialize_connector_config(*again);
      tc::fuzz::check(rewritten && *rewritten == *written, "a configuration round-trips");
    }
  } else {
    tc::fuzz::check(config.error().plain().find(" at line ") != std::string::npos, "errors say where");
  }
  (void)tc::config::deserialize_workspace_config(text);
  (void)tc::config::deserialize_runtime_config(text);

  // Whatever the parser takes, the check takes too. (The check lets numbers
  // beyond a double through, which the parser refuses.)
  bool checked = tc::config::check_json_text(text).has_value();
  auto parsed = tc::parse_json(text);
  if (parsed) tc::fuzz::check(checked, "the syntax check takes what the parser takes");
  if (parsed) tc::dump_compact(*parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = tc::fuzz::with_deep_form(data, size);
  one(in.text);
  if (!in.deep.empty()) one(in.deep);
  return 0;
}
