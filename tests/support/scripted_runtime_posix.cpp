#include "support/harness.h"
#include "support/scripted_runtime.h"

namespace tc::test {
namespace {

std::string sh_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

RuntimeScript& RuntimeScript::add(std::string op, const std::filesystem::path& file) {
  return add(std::move(op), file.string());
}

std::filesystem::path write_runtime(const std::filesystem::path& path, const RuntimeScript& script) {
  std::string text = "#!/bin/sh\n";
  for (const auto& [op, arg] : script.steps()) {
    const std::string q = sh_quote(arg);
    if (op == "args-to") text += "printf '%s\\n' \"$@\" > " + q + "\n";
    if (op == "stdin-to") text += "cat > " + q + "\n";
    if (op == "out") text += "printf '%s\\n' " + q + "\n";
    if (op == "err") text += "printf '%s\\n' " + q + " >&2\n";
    if (op == "write") text += "printf '%s' " + q + "\n";
    if (op == "grandchild") text += "sleep 60 </dev/null >/dev/null 2>&1 &\necho $! > " + q + "\n";
    if (op == "grandchild-holding") text += "sleep 60 &\necho $! > " + q + "\n";
    if (op == "tally") text += "echo x >> " + q + "\n";
    if (op == "pass-once") text += "if [ ! -e " + q + " ]; then : > " + q + "; echo '#' >> \"$0\"; exit 0; fi\n";
    if (op == "done-on-arg") text += "for a in \"$@\"; do [ \"$a\" = " + q + " ] && exit 0; done\n";
    if (op == "hang") text += "exec /bin/sleep 30\n";
    if (op == "cat") text += "cat " + q + "\n";
    if (op == "touch") text += ": > " + q + "\n";
    if (op == "sleep-ms") text += "sleep " + std::to_string(std::stoi(arg) / 1000.0) + "\n";
    if (op == "exit") text += "exit " + arg + "\n";
  }
  write_script(path, text);
  return path;
}

}  // namespace tc::test
