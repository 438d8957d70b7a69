// The console the connector runs in keeps its own output code page: the
// connector writes UTF-8 while it runs and gives the old code page back as
// it ends. A console the test makes with AllocConsole under Wine takes no
// code page, so the runs happen in a pseudo console, where a second program
// reads the code page the connector left. (The way out through Ctrl-C and a
// closed console, exit_now, cannot be driven there under Wine.)
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>

#include "common/text.h"
#include "support/harness.h"

namespace tc {
namespace {

// Missing from the MinGW headers this project builds with.
using Hpcon = void*;
constexpr DWORD_PTR kPseudoConsoleAttribute = 0x00020016;  // PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE
using CreatePseudoConsoleFn = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, Hpcon*);
using ClosePseudoConsoleFn = void(WINAPI*)(Hpcon);

class PseudoConsole {
 public:
  PseudoConsole() {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    auto create = reinterpret_cast<CreatePseudoConsoleFn>(reinterpret_cast<void*>(::GetProcAddress(kernel, "CreatePseudoConsole")));
    close_ = reinterpret_cast<ClosePseudoConsoleFn>(reinterpret_cast<void*>(::GetProcAddress(kernel, "ClosePseudoConsole")));
    HANDLE out_w = nullptr;
    if (!create || !close_ || !::CreatePipe(&in_r_, &in_w_, nullptr, 0) || !::CreatePipe(&out_r_, &out_w, nullptr, 0))
      return;
    if (FAILED(create({80, 25}, in_r_, out_w, 0, &console_))) console_ = nullptr;
    ::CloseHandle(out_w);
    // What the console writes is read away, so that it never waits on a full pipe.
    drain_ = std::thread([h = out_r_] {
      char buf[4096];
      DWORD n = 0;
      while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
      }
    });
  }
  ~PseudoConsole() {
    if (console_) close_(console_);
    if (in_w_) ::CloseHandle(in_w_);
    if (drain_.joinable()) drain_.join();
    for (HANDLE h : {in_r_, out_r_})
      if (h) ::CloseHandle(h);
  }
  bool ok() const { return console_ != nullptr; }

  // Runs `program` with `args` in this console, its standard streams on NUL; its exit code.
  DWORD run(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::wstring line = L"\"" + program.native() + L"\"";
    for (const auto& a : args) line += L" \"" + path_from_utf8(a).native() + L"\"";
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    EXPECT_TRUE(::InitializeProcThreadAttributeList(list, 1, 0, &size));
    EXPECT_TRUE(::UpdateProcThreadAttribute(list, 0, kPseudoConsoleAttribute, console_, sizeof console_, nullptr, nullptr));
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = nul;
    si.lpAttributeList = list;
    PROCESS_INFORMATION pi{};
    const BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                          EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi);
    const DWORD error = ::GetLastError();
    ::DeleteProcThreadAttributeList(list);
    ::CloseHandle(nul);
    EXPECT_TRUE(started) << error;
    if (!started) return 0xFFFFFFFF;
    EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0);  // a hang detector only
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return code;
  }

 private:
  ClosePseudoConsoleFn close_ = nullptr;
  Hpcon console_ = nullptr;
  HANDLE in_r_ = nullptr, in_w_ = nullptr, out_r_ = nullptr;
  std::thread drain_;
};

TEST(ConsoleWin32, TheOutputCodePageIsGivenBackOnEveryExit) {
  PseudoConsole console;
  ASSERT_TRUE(console.ok());
  test::TempDir dir;
  const auto child = test::test_programs_dir() / "child.exe";
  auto code_page = [&] {
    const auto file = dir / "cp.txt";
    EXPECT_EQ(console.run(child, {"code-page", path_text(file)}), 0u);
    return test::read_file(file);
  };
  const std::string before = code_page();
  ASSERT_NE(before, "65001") << "the console starts in UTF-8: nothing to tell apart";
  // A plain answer, a refused command line, a subcommand that fails.
  const std::vector<std::string> runs[] = {
      {"--version"}, {"--no-such-option"}, {"--config", path_text(dir / "none" / "config.json"), "status"}};
  for (const auto& args : runs) {
    const DWORD exit_code = console.run(test::connector_binary(), args);
    EXPECT_EQ(code_page(), before) << args[0] << " exited with " << exit_code;
  }
}

}  // namespace
}  // namespace tc
