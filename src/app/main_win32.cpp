// The program's entry on Windows. The command line arrives as UTF-16 (wmain)
// and goes on as UTF-8, like everything inside the program; an unpaired
// surrogate keeps its own three-byte form (WTF-8), so that the argument
// parser refuses it as text that is not UTF-8 instead of reading a U+FFFD
// the user never typed. Console output is set to UTF-8 for the same bytes
// the program writes everywhere else, and given back on every way out.
//
// Before anything else loads a DLL, DLLs are looked up in the system folder
// only: never beside the program (a Downloads folder) or in the current one.
#include <windows.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/utf8.h"
#include "platform/console_win32.h"
#include "platform/network.h"
#include "server/http_client.h"

namespace {

std::string argument_text(const wchar_t* arg) {
  std::string out;
  tc::append_wtf8(out, reinterpret_cast<const char16_t*>(arg));
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** wargv) {
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(argument_text(wargv[i]));
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  tc::platform::use_utf8_console_output();
  std::atexit([] { tc::platform::restore_console_output(); });
  std::set_terminate([] {
    tc::platform::restore_console_output();
    std::abort();
  });
  // No "the program stopped working" box for a crash: a connector runs unattended.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  (void)tc::platform::start_networking();
  tc::server::init_http_client();
  return tc::app::run_connector(argc, argv.data());
}
