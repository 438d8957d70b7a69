// The reader of npm's Windows batch shims: expansion and the words it keeps.
#include <filesystem>

#include "fuzz.h"
#include "runtime/discovery/launch_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (char separator : {'\\', '/'}) {
    std::string expanded = tc::discovery::expand_batch_shim(text, "C:\\Users\\u\\AppData\\Roaming\\npm", separator);
    for (const auto& word : tc::discovery::tokenize_shim_command(expanded))
      tc::fuzz::check(!word.empty(), "no empty word is launchable");
  }
  tc::discovery::path_extension(text);
  tc::discovery::is_batch_shim(text);
  return 0;
}
