// A stand-in runtime for discovery tests: a copy named NAME.exe answers as
// the file NAME.answer beside it says. Its first line is the exit code, or
// "hang" to wait until killed; the rest goes to standard output as it is.
// Without the file it exits 9.
#include <windows.h>

#include <string>

int wmain() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  std::wstring answer_file = self.substr(0, self.rfind(L'.')) + L".answer";
  HANDLE f = ::CreateFileW(answer_file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 9;
  std::string text;
  char buf[4096];
  DWORD got = 0;
  while (::ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
  ::CloseHandle(f);
  std::size_t eol = text.find('\n');
  std::string first = text.substr(0, eol);
  std::string rest = eol == std::string::npos ? std::string() : text.substr(eol + 1);
  if (first == "hang") ::Sleep(INFINITE);
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr);
  return std::stoi(first);
}
