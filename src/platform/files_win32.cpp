// Files on Win32. Paths go to the wide API as they are (a "/" becomes "\",
// which "\\?\" paths need); names come back as UTF-8, or WTF-8 for a name
// that is not valid UTF-16, so that it can be opened again.
//
// Every handle shares reading, writing and deletion, as descriptors do on
// Linux: a reader never stops an append, a rename over the file or a removal.
// An append handle has FILE_APPEND_DATA without FILE_WRITE_DATA, so each
// WriteFile lands whole at the end, whoever else appends.
//
// The atomic save writes a temporary file in the same folder under an
// exclusive LockFileEx lock, flushes it and moves it over the target with
// MoveFileExW (ReplaceFileW when a reader holds the target, tried again for
// a while when that fails too). A temporary that can be locked has no writer
// left and is removed, as on Linux.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/utf8.h"
#include "common/wide_win32.h"
#include "platform/files.h"
#include "platform/files_internal.h"
#include "platform/windows_path.h"

namespace tc::platform {
namespace {

// "The create operation stopped after reaching a symbolic link.", missing
// from older headers.
constexpr DWORD kStoppedOnSymlink = 681;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Error system_error(DWORD code) { return system_os_error(code); }
Error last_error() { return last_os_error(); }

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Win32 reads ".", ".." and repeated separators out of every path but a
// "\\?\" one, which goes to the file system as it is. The connector's own
// "\\?\" paths (the canonical ones) are read the same way here, so that a
// name joined to one ("\\?\C:\w\.\src", "gitdir: ../.git/x") means what it
// means everywhere else. The form the wide API takes has "\\" for "/",
// which "\\?\" paths need.
std::wstring win32_form(std::wstring text) {
  std::replace(text.begin(), text.end(), L'/', L'\\');
  return verbatim_read_out(std::wstring_view(text));
}

std::wstring wide(const std::filesystem::path& path) { return win32_form(path.native()); }

std::chrono::system_clock::time_point time_of(const FILETIME& t) {
  // 100 ns steps since 1601-01-01.
  constexpr std::int64_t kUnixEpoch = 116444736000000000LL;
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) - kUnixEpoch;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ticks * 100)));
}

bool is_name_surrogate(DWORD attributes, DWORD tag) {
  // Some file systems give no tag: a reparse point then counts as a link, never followed.
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (tag == 0 || IsReparseTagNameSurrogate(tag));
}

DWORD reparse_tag(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return 0;
  return tag.ReparseTag;
}

Result<FileInfo> info_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION st{};
  if (!::GetFileInformationByHandle(h, &st)) return fail(last_error());
  FileInfo info;
  if ((st.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_name_surrogate(st.dwFileAttributes, reparse_tag(h)))
    info.kind = FileKind::Link;
  else if (st.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    info.kind = FileKind::Folder;
  else
    info.kind = FileKind::File;
  info.size = (static_cast<std::uint64_t>(st.nFileSizeHigh) << 32) | st.nFileSizeLow;
  info.modified = time_of(st.ftLastWriteTime);
  info.id = {st.dwVolumeSerialNumber, (static_cast<std::uint64_t>(st.nFileIndexHigh) << 32) | st.nFileIndexLow};
  info.read_only = (st.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  return info;
}

HANDLE open_handle(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags) {
  return ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
}

// Folders open too (as they do on Linux), so that their kind can be asked.
constexpr DWORD kOpenFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;

Result<void> write_all(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(h, data.data(), want, &wrote, nullptr)) return fail(last_error());
    data.remove_prefix(wrote);
  }
  return {};
}

bool lock_whole(HANDLE h, bool wait) {
  OVERLAPPED at{};
  DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  return ::LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &at) != 0;
}

bool delete_pending(HANDLE h) {
  FILE_STANDARD_INFO st{};
  return ::GetFileInformationByHandleEx(h, FileStandardInfo, &st, sizeof st) && st.DeletePending;
}

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// A temporary file whose writer was killed before the move stays behind,
// holding a whole copy of the file. A live writer holds a lock on its own,
// so one that can be locked here has nobody left; it is removed through the
// very handle that was checked.
void remove_stale_temporaries(const std::wstring& dir, std::string_view prefix) {
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = dir + to_wide(prefix) + L"*";
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    if (!detail::is_temporary_of(from_wide(found.cFileName), prefix)) continue;
    Handle file{open_handle(dir + found.cFileName, GENERIC_READ | DELETE, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT)};
    if (file.h == INVALID_HANDLE_VALUE || !lock_whole(file.h, false)) continue;
    FILE_DISPOSITION_INFO remove{TRUE};
    ::SetFileInformationByHandle(file.h, FileDispositionInfo, &remove, sizeof remove);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

// A move over a file that someone holds open fails even when they share
// deletion; ReplaceFileW then swaps the file under such a reader (who keeps
// reading the old one), but takes a replacement only that nobody holds:
// `release` lets go of ours first. A holder that does not share deletion
// (an editor, a virus scanner) makes both fail until it lets go.
//
// The old file goes to `backup` and is deleted there: it vanishes once its
// reader lets go. Without a name of ours ReplaceFileW (Wine's) leaves it
// under a name of its own for good; under ours a later save removes it
// should the deletion fail.
Result<void> move_replacing(const std::wstring& from, const std::wstring& to, const std::wstring& backup,
                            const std::function<void()>& release) {
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD err = ::GetLastError();
    if (err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) return fail(system_error(err));
    // A folder is never replaced (Wine's ReplaceFileW would move it aside).
    const DWORD there = ::GetFileAttributesW(to.c_str());
    if (there != INVALID_FILE_ATTRIBUTES && (there & FILE_ATTRIBUTE_DIRECTORY)) return fail(system_error(err));
    release();
    if (::ReplaceFileW(to.c_str(), from.c_str(), backup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
      ::DeleteFileW(backup.c_str());
      return {};
    }
    if (attempt == 20) return fail(system_error(err));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The folder part of `path` with a final "\", or "" for a bare name.
std::wstring folder_of(const std::filesystem::path& path) {
  std::wstring dir = wide(path.parent_path());
  if (!dir.empty() && dir.back() != L'\\') dir.push_back(L'\\');
  return dir;
}

// The path with "\\?\" ("\\?\UNC\" for a share) that the system knows the
// open file by: drive letter, links, junctions and "8.3" names resolved.
Result<std::filesystem::path> final_path_of(HANDLE h) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return fail(last_error());
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(std::move(buf));
    }
    buf.resize(n);
  }
}

}  // namespace

// ---- File ----

void File::close() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

bool File::is_open() const { return handle_ != -1; }

namespace {
std::intptr_t raw(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }
HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

Result<File> File::open_read(const std::filesystem::path& path, ReadOptions options) {
  const std::wstring name = wide(path);
  if (options.follow_links) {
    HANDLE h = open_handle(name, GENERIC_READ, OPEN_EXISTING, kOpenFlags);
    if (h == INVALID_HANDLE_VALUE) return fail(last_error());
    return File(raw(h));
  }
  HANDLE h = open_handle(name, GENERIC_READ, OPEN_EXISTING, kOpenFlags | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) return fail(last_error());
  File file(raw(h));
  BY_HANDLE_FILE_INFORMATION st{};
  if (!::GetFileInformationByHandle(h, &st)) return fail(last_error());
  if (!(st.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return file;
  if (is_name_surrogate(st.dwFileAttributes, reparse_tag(h))) return fail(system_error(kStoppedOnSymlink));
  // Another kind of reparse point (deduplicated, cloud files) is read through.
  file = File();
  h = open_handle(name, GENERIC_READ, OPEN_EXISTING, kOpenFlags);
  if (h == INVALID_HANDLE_VALUE) return fail(last_error());
  return File(raw(h));
}

Result<std::optional<File>> File::open_read_if_exists(const std::filesystem::path& path, ReadOptions options) {
  if (!options.follow_links) {
    TC_ASSIGN(const std::optional<FileInfo> there, file_info(path, false));
    if (!there) return std::optional<File>();
    TC_ASSIGN(File file, open_read(path, options));
    return std::optional<File>(std::move(file));
  }
  HANDLE h = open_handle(wide(path), GENERIC_READ, OPEN_EXISTING, kOpenFlags);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (is_missing(err)) return std::optional<File>();
    return fail(system_error(err));
  }
  return std::optional<File>(File(raw(h)));
}

Result<File> File::open_append(const std::filesystem::path& path) {
  const std::wstring name = wide(path);
  // Read access only to look at what is there; a file we may not read is still appended to.
  HANDLE h = open_handle(name, GENERIC_READ | FILE_APPEND_DATA, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED)
    h = open_handle(name, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return fail(last_error());
  return File(raw(h));
}

Result<std::optional<File>> File::create_new(const std::filesystem::path& path, unsigned) {
  HANDLE h = open_handle(wide(path), GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return std::optional<File>();
    return fail(system_error(err));
  }
  return std::optional<File>(File(raw(h)));
}

Result<std::size_t> File::read(char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(handle_of(handle_), out + got, want, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) break;
      return fail(system_error(err));
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

Result<std::size_t> File::read_at(char* out, std::size_t size, std::uint64_t offset) const {
  std::size_t got = 0;
  while (got < size) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
    const std::uint64_t at = offset + got;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    // On a handle opened for synchronous use this moves the handle's
    // position too; read() and read_at() are not mixed on one handle.
    if (!::ReadFile(handle_of(handle_), out + got, want, &n, &where)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      return fail(system_error(err));
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

Result<std::string> File::read_all(std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min(sizeof buf, limit - out.size()));
    if (!::ReadFile(handle_of(handle_), buf, want, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) break;
      return fail(system_error(err));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<void> File::write(std::string_view data) { return write_all(handle_of(handle_), data); }

Result<void> File::sync() {
  if (!::FlushFileBuffers(handle_of(handle_))) return fail(last_error());
  return {};
}

Result<FileInfo> File::info() const { return info_of(handle_of(handle_)); }

Result<std::filesystem::path> File::final_path() const { return final_path_of(handle_of(handle_)); }

Result<bool> File::lock(bool wait) {
  OVERLAPPED at{};
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (::LockFileEx(handle_of(handle_), flags, 0, MAXDWORD, MAXDWORD, &at)) return true;
  const DWORD err = ::GetLastError();
  if (!wait && err == ERROR_LOCK_VIOLATION) return false;
  return fail(system_error(err));
}

void File::unlock() {
  OVERLAPPED at{};
  ::UnlockFileEx(handle_of(handle_), 0, MAXDWORD, MAXDWORD, &at);
}

Result<void> File::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  TC_ASSIGN(const FileInfo before, info());
  bool released = false;
  TC_TRY(move_replacing(wide(from), wide(to), wide(from) + L".replaced", [&] {
    if (!std::exchange(released, true)) close();
  }));
  if (!released) return {};
  HANDLE h = open_handle(wide(to), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return fail(last_error());
  File again(raw(h));
  TC_ASSIGN(const FileInfo now, again.info());
  // Someone else's file took the name meanwhile.
  if (now.id != before.id) return fail(system_error(ERROR_FILE_NOT_FOUND));
  *this = std::move(again);
  return {};
}

// ---- paths ----

Result<std::optional<FileInfo>> file_info(const std::filesystem::path& path, bool follow_links) {
  const DWORD flags = kOpenFlags | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  Handle file{open_handle(wide(path), FILE_READ_ATTRIBUTES, OPEN_EXISTING, flags)};
  if (file.h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (is_missing(err)) return std::optional<FileInfo>();
    return fail(system_error(err));
  }
  TC_ASSIGN(FileInfo info, info_of(file.h));
  return std::optional<FileInfo>(info);
}

Result<bool> remove_file(const std::filesystem::path& path) {
  if (!::DeleteFileW(wide(path).c_str())) {
    const DWORD err = ::GetLastError();
    if (is_missing(err)) return false;
    return fail(system_error(err));
  }
  return true;
}

Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return move_replacing(wide(from), wide(to), wide(from) + L".replaced", [] {});
}

Result<std::filesystem::path> temp_folder() {
  // GetTempPathW's own order, without its reading of a relative value
  // against the current folder.
  for (const wchar_t* name : {L"TMP", L"TEMP", L"USERPROFILE"}) {
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = ::GetEnvironmentVariableW(name, buf, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) continue;
    std::filesystem::path value(std::wstring(buf, n));
    if (value.is_absolute()) return value;
  }
  wchar_t buf[MAX_PATH + 1];
  const UINT n = ::GetWindowsDirectoryW(buf, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return fail(last_error());
  return std::filesystem::path(std::wstring(buf, n));
}

Result<std::filesystem::path> make_temp_folder(std::string_view prefix) {
  TC_ASSIGN(const std::filesystem::path folder, temp_folder());
  std::wstring base = folder.native();
  if (base.back() != L'\\' && base.back() != L'/') base.push_back(L'\\');
  base += to_wide(prefix);
  for (int attempt = 0;; ++attempt) {
    std::wstring folder = base + to_wide(detail::temporary_suffix());
    // The user's own temporary folder keeps others out.
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return std::filesystem::path(std::move(folder));
    const DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS || attempt == 100) return fail(system_error(err));
  }
}

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

bool names_a_stream(std::string_view component) { return component.find(':') != std::string_view::npos; }

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  // No access asked for beyond the attributes, so a folder or a file that
  // this user may not read still resolves; links and junctions are followed.
  Handle file{open_handle(wide(path), FILE_READ_ATTRIBUTES, OPEN_EXISTING, kOpenFlags)};
  if (file.h == INVALID_HANDLE_VALUE) return fail(last_error());
  return final_path_of(file.h);
}

Result<void> create_dirs(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  const std::wstring name = wide(dir);
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(system_error(ERROR_ALREADY_EXISTS));
  }
  const DWORD looked = ::GetLastError();
  if (!is_missing(looked)) return fail(system_error(looked));
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && dir.has_relative_path()) TC_TRY(create_dirs(parent, mode));
  if (!::CreateDirectoryW(name.c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    // Someone else may have made it meanwhile.
    const DWORD now = ::GetFileAttributesW(name.c_str());
    if (err == ERROR_ALREADY_EXISTS && now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return fail(system_error(err));
  }
  // No mode: the profile's access list protects what is made below it.
  return {};
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned) {
  const std::wstring dir = folder_of(path);
  const std::string prefix = "." + from_wide(path.filename().native()) + ".tmp-";
  remove_stale_temporaries(dir, prefix);
  const std::wstring target = wide(path);
  // Another writer's clean-up may take our file between its creation and
  // our lock; then it is marked for deletion, and one more try is enough.
  for (int attempt = 0;; ++attempt) {
    const std::wstring tmp = dir + to_wide(prefix + detail::temporary_suffix());
    Handle file{open_handle(tmp, GENERIC_READ | GENERIC_WRITE | DELETE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL)};
    if (file.h == INVALID_HANDLE_VALUE) return fail(last_error());
    auto give_up = [&](Error e) {
      if (file.h != INVALID_HANDLE_VALUE) {
        FILE_DISPOSITION_INFO remove{TRUE};
        ::SetFileInformationByHandle(file.h, FileDispositionInfo, &remove, sizeof remove);
      } else {
        ::DeleteFileW(tmp.c_str());
      }
      return fail(std::move(e));
    };
    // Held until the move, so that no clean-up takes the file meanwhile.
    if (!lock_whole(file.h, true)) return give_up(last_error());
    if (delete_pending(file.h)) {
      if (attempt == 0) continue;
      return give_up(system_error(ERROR_ACCESS_DENIED));
    }
    if (auto written = write_all(file.h, data); !written) return give_up(std::move(written).error());
    if (!::FlushFileBuffers(file.h)) return give_up(last_error());
    auto release = [&] {
      ::CloseHandle(std::exchange(file.h, INVALID_HANDLE_VALUE));
    };
    const std::wstring backup = dir + to_wide(prefix + detail::temporary_suffix());
    if (auto moved = move_replacing(tmp, target, backup, release); !moved) return give_up(std::move(moved).error());
    return {};
  }
}

// ---- FolderReader ----

// The folder is opened as a handle and listed through it
// (GetFileInformationByHandleEx), never by a path pattern: what is listed
// is the very folder that was opened, checked and asked for its final path.
struct FolderReader::State {
  HANDLE dir = INVALID_HANDLE_VALUE;
  // A batch of FILE_ID_BOTH_DIR_INFO records; 8-byte aligned as they must be.
  std::vector<std::uint64_t> batch = std::vector<std::uint64_t>(8192);
  std::size_t at = 0;   // offset of the next record in the batch
  bool filled = false;  // the batch holds records from `at` on
  bool started = false;
  std::string name;
};

namespace {

Result<FolderReader::State*> start_listing(std::wstring folder, ListOptions options) {
  // "\\?\C:" is the volume itself; its root folder is "\\?\C:\".
  if (!folder.empty() && folder.back() == L':') folder.push_back(L'\\');
  constexpr DWORD kAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (options.follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  Handle dir{open_handle(folder, kAccess, OPEN_EXISTING, flags)};
  if (dir.h == INVALID_HANDLE_VALUE) return fail(last_error());
  BY_HANDLE_FILE_INFORMATION st{};
  if (!::GetFileInformationByHandle(dir.h, &st)) return fail(last_error());
  if (st.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (is_name_surrogate(st.dwFileAttributes, reparse_tag(dir.h))) return fail(system_error(kStoppedOnSymlink));
    // Another kind of reparse point (cloud files, deduplication) is listed through.
    if (!options.follow_links) {
      ::CloseHandle(std::exchange(dir.h, INVALID_HANDLE_VALUE));
      dir.h = open_handle(folder, kAccess, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
      if (dir.h == INVALID_HANDLE_VALUE) return fail(last_error());
      if (!::GetFileInformationByHandle(dir.h, &st)) return fail(last_error());
    }
  }
  if (!(st.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(system_error(ERROR_DIRECTORY));
  auto* state = new FolderReader::State;
  state->dir = std::exchange(dir.h, INVALID_HANDLE_VALUE);
  return state;
}

}  // namespace

Result<FolderReader> FolderReader::open(const std::string& path, ListOptions options) {
  TC_ASSIGN(State * state, start_listing(win32_form(to_wide(path)), options));
  return FolderReader(state);
}

Result<FolderReader> FolderReader::open(const std::filesystem::path& path, ListOptions options) {
  TC_ASSIGN(State * state, start_listing(wide(path), options));
  return FolderReader(state);
}

FolderReader::~FolderReader() {
  if (!state_) return;
  if (state_->dir != INVALID_HANDLE_VALUE) ::CloseHandle(state_->dir);
  delete state_;
}

Result<std::filesystem::path> FolderReader::final_path() const { return final_path_of(state_->dir); }

bool FolderReader::next(FolderEntry& entry) {
  State& s = *state_;
  if (s.dir == INVALID_HANDLE_VALUE) return false;
  for (;;) {
    if (!s.filled) {
      const FILE_INFO_BY_HANDLE_CLASS kind = s.started ? FileIdBothDirectoryInfo : FileIdBothDirectoryRestartInfo;
      const DWORD bytes = static_cast<DWORD>(s.batch.size() * sizeof(std::uint64_t));
      if (!::GetFileInformationByHandleEx(s.dir, kind, s.batch.data(), bytes)) {
        const DWORD err = ::GetLastError();
        // Only a volume's empty root has not even "." to give.
        if (err != ERROR_NO_MORE_FILES && !(err == ERROR_FILE_NOT_FOUND && !s.started)) error_ = system_error(err);
        ::CloseHandle(std::exchange(s.dir, INVALID_HANDLE_VALUE));
        return false;
      }
      s.started = s.filled = true;
      s.at = 0;
    }
    const auto* base = reinterpret_cast<const unsigned char*>(s.batch.data());
    const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(base + s.at);
    if (info->NextEntryOffset == 0)
      s.filled = false;
    else
      s.at += info->NextEntryOffset;
    const wchar_t* n = info->FileName;
    const std::size_t length = info->FileNameLength / sizeof(wchar_t);
    if ((length == 1 && n[0] == L'.') || (length == 2 && n[0] == L'.' && n[1] == L'.')) continue;
    // Into the listing's own buffer: no allocation per name.
    s.name.clear();
    append_wtf8(s.name, std::u16string_view(reinterpret_cast<const char16_t*>(n), length));
    entry.name = s.name;
    const DWORD attributes = info->FileAttributes;
    // Symbolic links and junctions are neither followed nor listed; the
    // hidden and system attributes hide nothing. A reparse point's tag is
    // given in EaSize.
    if (is_name_surrogate(attributes, info->EaSize))
      entry.kind = FileKind::Link;
    else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
      entry.kind = FileKind::Folder;
    else
      entry.kind = FileKind::File;
    return true;
  }
}

}  // namespace tc::platform
