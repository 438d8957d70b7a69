#include "platform/folder_dialog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/process.h"

namespace tc::platform {
namespace {

// The user may keep the dialog open as long as they like.
constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(24 * 365);

std::optional<std::string> find_on_path(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    // Built from the folder and appended to: g++ 12 at -O3 takes
    // dir + "/" + name (and an assignment of ".") for an overlapping copy (a
    // false -Wrestrict).
    const std::string_view dir = path.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry would name the current folder.
    if (!dir.starts_with('/')) continue;
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

}  // namespace

Result<std::string> pick_folder_dialog(const std::string& title) {
  const std::string open_failed = "failed to open Windows folder picker";
  SpawnOptions options;
  if (auto zenity = find_on_path("zenity")) {
    options.argv = {*zenity, "--file-selection", "--directory", "--title=" + title};
  } else if (auto kdialog = find_on_path("kdialog")) {
    options.argv = {*kdialog, "--title=" + title, "--getexistingdirectory"};
    if (const char* home = std::getenv("HOME"); home && *home) options.argv.emplace_back(home);
  } else {
    return fail(Error("neither zenity nor kdialog was found on PATH").context(open_failed));
  }
  if (!has_display())
    return fail(Error("no graphical display: DISPLAY and WAYLAND_DISPLAY are not set").context(open_failed));
  CaptureOptions capture;
  capture.timeout = kNoLimit;
  auto run = run_captured(std::move(options), capture);
  if (!run) return fail(std::move(run).error().context(open_failed));
  // Both dialogs end with status 1 when the user cancels or closes them.
  if (run->status.code == 1) return fail("directory selection cancelled");
  return folder_dialog_outcome(*run);
}

}  // namespace tc::platform
