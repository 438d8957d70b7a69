#include <windows.h>

#include <chrono>

#include "common/wide_win32.h"
#include "platform/folder_dialog.h"
#include "platform/process.h"

namespace tc::platform {
namespace {

// The user may keep the dialog open as long as they like.
constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(24 * 365);

// PowerShell from the system folder, never one found on PATH or in the
// current folder.
Result<std::string> powershell_path() {
  std::wstring dir(MAX_PATH, L'\0');
  UINT n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  if (n > dir.size()) {
    dir.resize(n);
    n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  }
  if (n == 0) return fail(os_error(static_cast<int>(::GetLastError())));
  dir.resize(n);
  return from_wide_lossy(dir) + "\\WindowsPowerShell\\v1.0\\powershell.exe";
}

}  // namespace

Result<std::string> pick_folder_dialog(const std::string& title) {
  const std::string open_failed = "failed to open Windows folder picker";
  auto program = powershell_path();
  if (!program) return fail(std::move(program).error().context(open_failed));
  SpawnOptions options;
  options.argv = {*program, "-NoProfile", "-STA", "-Command", powershell_folder_dialog_script(title)};
  CaptureOptions capture;
  capture.timeout = kNoLimit;
  auto run = run_captured(std::move(options), capture);
  if (!run) return fail(std::move(run).error().context(open_failed));
  return folder_dialog_outcome(*run);
}

}  // namespace tc::platform
