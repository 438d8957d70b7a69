// Reparse points (links, junctions) are never entered: one is removed as
// the entry it is, so what it points at stays.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/wide_win32.h"
#include "platform/temp_folders.h"

namespace tc::platform {
namespace {

// remove_tree starts at depth 0 and enters no folder deeper than this; a deeper one stays, and so
// do the folders above it.
constexpr int kMaxDepth = 32;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct Found {
  std::wstring name;
  DWORD attributes;
  FILETIME written;
};

// The list is complete and the search closed before it is returned, so a caller can delete entries
// while it loops. A search that fails gives an empty list, just like one that finds nothing.
std::vector<Found> entries(const std::wstring& pattern) {
  std::vector<Found> out;
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return out;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") out.push_back({name, found.dwFileAttributes, found.ftLastWriteTime});
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return out;
}

bool is_folder(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool remove_entry(const std::wstring& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  // A link to a folder carries the directory bit too and needs RemoveDirectoryW; DeleteFileW would
  // fail on it.
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
}

bool remove_tree(const std::wstring& folder, int depth) {
  bool all = true;
  for (const Found& entry : entries(folder + L"\\*")) {
    const std::wstring path = folder + L"\\" + entry.name;
    // A subfolder that is too deep or only partly emptied marks the tree as incomplete, but the
    // loop goes on and removes what else it can.
    if (is_folder(entry.attributes) && (depth >= kMaxDepth || !remove_tree(path, depth + 1))) {
      all = false;
      continue;
    }
    if (!is_folder(entry.attributes) && !remove_entry(path, entry.attributes)) all = false;
  }
  return all && ::RemoveDirectoryW(folder.c_str());
}

bool changed_lately(const FILETIME& t) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  FILETIME now_ft{};
  ::GetSystemTimeAsFileTime(&now_ft);
  const std::uint64_t now = (static_cast<std::uint64_t>(now_ft.dwHighDateTime) << 32) | now_ft.dwLowDateTime;
  // A FILETIME counts steps of 100 nanoseconds, 10,000,000 to a second: a count of 60 seconds
  // becomes 600,000,000 ticks.
  const std::uint64_t grace = static_cast<std::uint64_t>(kStaleFolderGrace.count()) * 10'000'000u;
  // A time ahead of the clock counts as recent; testing that first also keeps the unsigned
  // subtraction from wrapping to a huge age.
  return ticks > now || now - ticks < grace;
}

// Whether nobody holds `folder`. The lock is let go before the removal:
// Windows removes no folder while a file in it is open.
bool unheld(const std::wstring& folder, const FILETIME& written) {
  // A folder without the in-use file counts as unheld below, so one whose file is still to be made
  // is kept by its age alone.
  if (changed_lately(written)) return false;
  const std::wstring file = folder + L"\\" + to_wide(kInUseFileName);
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // Only a missing file means that nobody holds the folder; another failure, such as denied
  // access, counts as held.
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  OVERLAPPED at{};
  const bool free = ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at);
  ::CloseHandle(h);
  return free;
}

}  // namespace

std::size_t remove_stale_folders(std::string_view prefix) {
  auto base = temp_folder();
  if (!base) return 0;
  std::wstring dir = base->native();
  while (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  std::size_t removed = 0;
  for (const Found& entry : entries(dir + L"\\" + to_wide(prefix) + L"*")) {
    // The search ignores case, so the name is compared again with the exact prefix.
    if (!is_folder(entry.attributes) || !from_wide(entry.name).starts_with(prefix)) continue;
    const std::wstring folder = dir + L"\\" + entry.name;
    if (unheld(folder, entry.written) && remove_tree(folder, 0)) ++removed;
  }
  return removed;
}

bool remove_folder_tree(const std::filesystem::path& folder) {
  std::wstring path = folder.native();
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // A folder that is already gone counts as removed.
  if (attributes == INVALID_FILE_ATTRIBUTES) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  if (!is_folder(attributes)) return false;
  return remove_tree(path, 0);
}

}  // namespace tc::platform
