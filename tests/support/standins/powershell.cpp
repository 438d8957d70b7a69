// Stands in for powershell.exe, which Wine lacks, as far as the folder
// dialog uses it: it takes exactly "-NoProfile" "-STA" "-Command" SCRIPT,
// writes SCRIPT to the file TC_TEST_DIALOG_LOG names (when set), and then
// answers as TC_TEST_DIALOG says: "cancel" prints nothing, "fail:TEXT"
// writes TEXT to standard error and exits 1, anything else is printed as the
// chosen folder (UTF-8, CRLF, as PowerShell's Write-Output does).
#include <windows.h>

#include <string>

namespace {

std::wstring env(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), n));
  return value;
}

std::string utf8(const std::wstring& text) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
  return bytes;
}

void write(HANDLE out, const std::string& bytes) {
  DWORD written = 0;
  ::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5 || std::wstring(argv[1]) != L"-NoProfile" || std::wstring(argv[2]) != L"-STA" ||
      std::wstring(argv[3]) != L"-Command") {
    write(::GetStdHandle(STD_ERROR_HANDLE), "stand-in powershell.exe: unexpected arguments\r\n");
    return 64;
  }
  if (std::wstring log = env(L"TC_TEST_DIALOG_LOG"); !log.empty()) {
    HANDLE f = ::CreateFileW(log.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      write(f, utf8(argv[4]));
      ::CloseHandle(f);
    }
  }
  const std::wstring answer = env(L"TC_TEST_DIALOG");
  if (answer == L"cancel") return 0;
  if (answer.starts_with(L"fail:")) {
    write(::GetStdHandle(STD_ERROR_HANDLE), utf8(answer.substr(5)) + "\r\n");
    return 1;
  }
  write(::GetStdHandle(STD_OUTPUT_HANDLE), utf8(answer) + "\r\n");
  return 0;
}
