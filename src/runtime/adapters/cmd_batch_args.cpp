#include "runtime/adapters/cmd_batch_args.h"

#include "common/unicode.h"

namespace tc::adapters {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool needs_quotes(std::string_view arg) {
  if (arg.empty() || arg.back() == '\\') return true;
  constexpr std::string_view kUnquoted = "#$*+-./:?@\\_";
  for (std::size_t i = 0; i < arg.size();) {
    char32_t c = decode_utf8_at(arg, i);
    if (c < 0x80) {
      char a = static_cast<char>(c);
      if (!is_ascii_alnum(a) && kUnquoted.find(a) == std::string_view::npos) return true;
    } else if (c <= 0x9F || c == 0xFFFD) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::string> cmd_batch_argument(std::string_view arg) {
  if (arg.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return fail("argument holds a line break or NUL, which cmd.exe cannot pass on to a batch file");
  const bool quote = needs_quotes(arg);
  std::string out;
  if (quote) out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') {
        out.append(backslashes, '\\');  // 2n backslashes before an inner quote
        out += '"';                     // a doubled quote stands for one
      } else if (c == '%') {
        out += "%%cd:~,";  // an empty substring of %cd%: no %NAME% can form
      }
      backslashes = 0;
    }
    out += c;
  }
  if (quote) {
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

Result<std::vector<std::string>> cmd_batch_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& arg : args) {
    TC_ASSIGN(std::string escaped, cmd_batch_argument(arg));
    out.push_back(std::move(escaped));
  }
  return out;
}

Result<std::vector<std::string>> launch_argv(const discovery::LaunchPlan& plan, const std::vector<std::string>& runtime_args) {
  std::vector<std::string> argv{plan.executable.native()};
  argv.insert(argv.end(), plan.prefix_args.begin(), plan.prefix_args.end());
  if (plan.strategy == "cmd-batch") {
    TC_ASSIGN(std::vector<std::string> escaped, cmd_batch_arguments(runtime_args));
    argv.insert(argv.end(), escaped.begin(), escaped.end());
  } else {
    argv.insert(argv.end(), runtime_args.begin(), runtime_args.end());
  }
  return argv;
}

}  // namespace tc::adapters
