#include <chrono>

#include "platform/folder_dialog.h"
#include "platform/process.h"

namespace tc::platform {
namespace {

// The user may keep the dialog open as long as they like.
constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(24 * 365);

}  // namespace

Result<std::string> pick_folder_dialog(const std::string& title) {
  SpawnOptions options;
  // Started from the system folder's WindowsPowerShell\v1.0, never from PATH
  // or the current folder (the spawn resolves the system programs).
  options.argv = {"powershell.exe", "-NoProfile", "-STA", "-Command", powershell_folder_dialog_script(title)};
  CaptureOptions capture;
  capture.timeout = kNoLimit;
  auto run = run_captured(std::move(options), capture);
  if (!run) return fail(std::move(run).error().context("failed to open Windows folder picker"));
  return folder_dialog_outcome(*run);
}

}  // namespace tc::platform
