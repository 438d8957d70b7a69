// Stands in for where.exe, which Wine only stubs: `where NAME` prints the
// full path of each match in the current folder, then in each PATH folder,
// one a line, and exits 1 (with a line on standard error) when there is
// none. A name without an extension is tried with each PATHEXT extension.
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

std::wstring env(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), n));
  return value;
}

std::vector<std::wstring> split(const std::wstring& text) {
  std::vector<std::wstring> parts(1);
  bool quoted = false;
  for (wchar_t c : text) {
    if (c == L'"')
      quoted = !quoted;
    else if (c == L';' && !quoted)
      parts.emplace_back();
    else
      parts.back().push_back(c);
  }
  return parts;
}

bool is_file(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

void write(HANDLE out, const std::wstring& text) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
  DWORD written = 0;
  ::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    write(::GetStdHandle(STD_ERROR_HANDLE), L"ERROR: this stand-in takes one name.\r\n");
    return 2;
  }
  const std::wstring name = argv[1];
  std::vector<std::wstring> names{name};
  if (name.find(L'.') == std::wstring::npos) {
    std::wstring pathext = env(L"PATHEXT");
    if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
    names.clear();
    for (const auto& ext : split(pathext))
      if (!ext.empty()) names.push_back(name + ext);
  }
  wchar_t cwd[MAX_PATH];
  std::vector<std::wstring> dirs{std::wstring(cwd, ::GetCurrentDirectoryW(MAX_PATH, cwd))};
  for (const auto& dir : split(env(L"PATH")))
    if (!dir.empty()) dirs.push_back(dir);
  bool found = false;
  for (auto dir : dirs) {
    if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
    for (const auto& n : names) {
      if (!is_file(dir + n)) continue;
      wchar_t full[MAX_PATH];
      DWORD len = ::GetFullPathNameW((dir + n).c_str(), MAX_PATH, full, nullptr);
      write(::GetStdHandle(STD_OUTPUT_HANDLE), std::wstring(full, len) + L"\r\n");
      found = true;
    }
  }
  if (!found) write(::GetStdHandle(STD_ERROR_HANDLE), L"INFO: Could not find files for the given pattern(s).\r\n");
  return found ? 0 : 1;
}
