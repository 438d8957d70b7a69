// The tests' scripted runtime as a program of its own, for scripts that show
// the connector at work (scripts/demo.sh): writes a runtime of the steps given.
// Usage: write_scripted_runtime PATH [STEP ARG]...
//   STEP: version, codewhale-exec, out, err, sleep-ms, exit (support/scripted_runtime.h)
#include <cstdio>
#include <map>
#include <string>

#include "support/scripted_runtime.h"

int main(int argc, char** argv) {
  using tc::test::RuntimeScript;
  using Add = RuntimeScript& (*)(RuntimeScript&, const std::string&);
  const std::map<std::string, Add> steps = {
      {"version", [](RuntimeScript& s, const std::string& a) -> RuntimeScript& { return s.version(a); }},
      {"codewhale-exec", [](RuntimeScript& s, const std::string& a) -> RuntimeScript& { return s.codewhale_exec(a); }},
      {"out", [](RuntimeScript& s, const std::string& a) -> RuntimeScript& { return s.out(a); }},
      {"err", [](RuntimeScript& s, const std::string& a) -> RuntimeScript& { return s.err(a); }},
      {"sleep-ms", [](RuntimeScript& s, const std::string& a) -> RuntimeScript& { return s.sleep_ms(std::stoi(a)); }},
      {"exit", [](RuntimeScript& s, const std::string& a) -> RuntimeScript& { return s.exit(std::stoi(a)); }},
  };
  if (argc < 2 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: write_scripted_runtime PATH [STEP ARG]...\n");
    return 2;
  }
  RuntimeScript script;
  for (int i = 2; i + 1 < argc; i += 2) {
    auto step = steps.find(argv[i]);
    if (step == steps.end()) {
      std::fprintf(stderr, "write_scripted_runtime: unknown step '%s'\n", argv[i]);
      return 2;
    }
    step->second(script, argv[i + 1]);
  }
  std::printf("%s\n", tc::test::write_runtime(argv[1], script).string().c_str());
  return 0;
}
