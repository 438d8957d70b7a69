// A process's working folder is not offered by any Windows API: it is read
// from the process's own memory, where its parameters block (reached from
// the PEB) holds the current folder as the process last set it.
#include <windows.h>
#include <winternl.h>
#include <tlhelp32.h>

#include <cwctype>

#include "common/text.h"
#include "support/process_census.h"

namespace tc::test {
namespace {

// x64 offsets: PEB.ProcessParameters, and the parameters' CurrentDirectory.DosPath.
constexpr std::size_t kPebParameters = 0x20;
// These offsets hold for 64-bit processes only, as pointers in a 32-bit one are smaller.
constexpr std::size_t kParametersCurrentFolder = 0x38;

using QueryProcess = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

template <typename T>
bool read_at(HANDLE process, const void* at, T& out) {
  SIZE_T got = 0;
  // A partial read counts as failure, so `out` is to be used only after true.
  return ::ReadProcessMemory(process, at, &out, sizeof out, &got) && got == sizeof out;
}

// Follows pointers that are valid only in the other process, so each step is copied over with
// ReadProcessMemory: PEB, then parameters, then the folder's string. Any failure gives an empty
// text, which processes_in passes over.
std::wstring working_folder(HANDLE process) {
  static const auto query = reinterpret_cast<QueryProcess>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  PROCESS_BASIC_INFORMATION info{};
  if (!query || query(process, ProcessBasicInformation, &info, sizeof info, nullptr) != 0) return {};
  const char* peb = reinterpret_cast<const char*>(info.PebBaseAddress);
  const char* parameters = nullptr;
  UNICODE_STRING folder{};
  if (!read_at(process, peb + kPebParameters, parameters) || !parameters ||
      !read_at(process, parameters + kParametersCurrentFolder, folder) || !folder.Buffer)
    return {};
  // Length counts bytes, not characters: 20 bytes make 10 wchar_t.
  std::wstring text(folder.Length / sizeof(wchar_t), L'\0');
  SIZE_T got = 0;
  if (!::ReadProcessMemory(process, folder.Buffer, text.data(), folder.Length, &got) || got != folder.Length) return {};
  return text;
}

std::wstring folded(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  while (!text.empty() && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
  return text;
}

}  // namespace

std::vector<std::string> processes_in(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  const std::wstring wanted = folded(std::filesystem::absolute(folder).wstring());
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, entry.th32ProcessID);
    // Processes that may not be opened are left out of the census.
    if (!process) continue;
    DWORD code = 0;
    // An ended process can still be listed while someone holds a handle to it; its exit code is
    // then no longer STILL_ACTIVE.
    const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    const std::wstring cwd = running ? folded(working_folder(process)) : std::wstring();
    ::CloseHandle(process);
    // The backslash after `wanted` keeps c:\ab from counting as inside c:\a.
    if (!cwd.empty() && (cwd == wanted || cwd.starts_with(wanted + L"\\")))
      found.push_back(std::to_string(entry.th32ProcessID) + " " + path_text(std::filesystem::path(entry.szExeFile)));
  }
  ::CloseHandle(snapshot);
  return found;
}

}  // namespace tc::test
