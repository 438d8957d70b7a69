// Stands in for git, which the Wine prefix lacks, for the tests that ask
// where and how the connector runs it. Each run appends its current folder
// and its arguments, one a line ("cwd=...", "arg=...", then "end"), to the
// file TC_GIT_STANDIN_LOG names, and answers like git in a clean work tree on
// branch main: `rev-parse --is-inside-work-tree` prints "true", `status`
// prints "## main", `diff` prints nothing; anything else fails as git does
// outside a repository.
#include "program.h"

#include <cstdio>
#include <string>

namespace {

void out(const std::string& text, FILE* to = stdout) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

bool has(int argc, wchar_t** argv, const wchar_t* word) {
  for (int i = 1; i < argc; ++i)
    if (std::wstring(argv[i]) == word) return true;
  return false;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  program::start();
  wchar_t log_name[4096];
  const DWORD n = ::GetEnvironmentVariableW(L"TC_GIT_STANDIN_LOG", log_name, 4096);
  if (n > 0 && n < 4096) {
    wchar_t cwd[4096];
    ::GetCurrentDirectoryW(4096, cwd);
    std::string record = "cwd=" + program::utf8(cwd) + "\n";
    for (int i = 1; i < argc; ++i) record += "arg=" + program::utf8(argv[i]) + "\n";
    record += "end\n";
    if (FILE* log = _wfopen(log_name, L"ab")) {
      std::fwrite(record.data(), 1, record.size(), log);
      std::fclose(log);
    }
  }
  if (has(argc, argv, L"rev-parse") && has(argc, argv, L"--is-inside-work-tree")) {
    out("true\n");
    return 0;
  }
  if (has(argc, argv, L"status")) {
    out("## main\n");
    return 0;
  }
  if (has(argc, argv, L"diff")) return 0;
  out("fatal: not a git repository (or any of the parent directories): .git\n", stderr);
  return 128;
}
