/*
 * Turns raw events from the platform's folder watcher into `workspace.changed` messages.
 * watch_workspaces owns the loop: it registers the roots, then hands event paths to a
 * ChangeBatcher, which finds the owning workspace, drops unwanted names and collects the rest by
 * fingerprint. Once the quiet deadline has passed, take() empties the batcher and
 * send_workspace_changed numbers and sends the batches. Batcher, deadline and sequence number are
 * locals of that one function, so they need no lock; a stop request reaches the loop through
 * wake().
 */
#include "workspace/watcher.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/json.h"
#include "common/time.h"
#include "common/utf8.h"
#include "platform/fs_watch.h"
#include "workspace/path_rules.h"
#include "workspace/workspace_probe.h"

namespace tc::workspace {
namespace {

// "/" separates on every system, a backslash too on Windows (on Linux it may be
// part of a name).
constexpr char kNativeSeparator = static_cast<char>(std::filesystem::path::preferred_separator);
bool is_separator(char c) { return c == '/' || c == kNativeSeparator; }

// The part of `event_path` below `root`; nullopt when `root` is not a
// whole-component prefix.
std::optional<std::string_view> below(std::string_view event_path, std::string_view root) {
  while (root.size() > 1 && is_separator(root.back())) root.remove_suffix(1);
  // "/" is itself the separator, so the general check below would fail: for "/src/a" the rest is
  // "src/a", which does not start with one.
  if (root == "/") return event_path.starts_with('/') ? std::optional(event_path.substr(1)) : std::nullopt;
  if (!event_path.starts_with(root)) return std::nullopt;
  std::string_view rest = event_path.substr(root.size());
  if (rest.empty()) return rest;
  // Keeps "/src/app2" out of the root "/src/app": the rest is "2", so the match ended inside a
  // name.
  if (!is_separator(rest[0])) return std::nullopt;
  while (!rest.empty() && is_separator(rest[0])) rest.remove_prefix(1);
  return rest;
}

// The server's form of a relative path: "/" between the names.
std::string with_slashes(std::string text) {
  std::replace(text.begin(), text.end(), kNativeSeparator, '/');
  return text;
}

WorkspaceChangeKind kind_of(platform::FsChange change) {
  switch (change) {
    case platform::FsChange::Created:
      return WorkspaceChangeKind::Created;
    case platform::FsChange::Deleted:
      return WorkspaceChangeKind::Deleted;
    case platform::FsChange::Renamed:
      return WorkspaceChangeKind::Renamed;
    case platform::FsChange::Modified:
      return WorkspaceChangeKind::Modified;
    case platform::FsChange::Other:
      break;
  }
  return WorkspaceChangeKind::Changed;
}

}  // namespace

std::string_view change_kind_text(WorkspaceChangeKind kind) {
  switch (kind) {
    case WorkspaceChangeKind::Created:
      return "created";
    case WorkspaceChangeKind::Deleted:
      return "deleted";
    case WorkspaceChangeKind::Renamed:
      return "renamed";
    case WorkspaceChangeKind::Modified:
      return "modified";
    case WorkspaceChangeKind::Changed:
      break;
  }
  return "changed";
}

bool raises_tree_change(WorkspaceChangeKind kind) {
  return kind == WorkspaceChangeKind::Created || kind == WorkspaceChangeKind::Deleted ||
         kind == WorkspaceChangeKind::Renamed;
}

bool is_temporary_file_name(std::string_view name) {
  for (std::string_view suffix : {"~", ".tmp", ".swp", ".swx", ".part", ".crdownload"})
    if (name.ends_with(suffix)) return true;
  return false;
}

void ChangeBatcher::add(std::string_view event_path, WorkspaceChangeKind kind) {
  const config::WorkspaceConfig* owner = nullptr;
  std::string_view rel;
  // The first configured workspace that holds the path takes it, so with nested roots the order of
  // the list decides.
  for (const auto& ws : workspaces_) {
    auto part = below(event_path, ws.path);
    if (!part || part->empty()) continue;  // a root folder itself goes to an enclosing workspace
    owner = &ws;
    rel = *part;
    break;
  }
  if (!owner) return;
  std::string text = with_slashes(to_valid_utf8(rel));
  std::string_view name = final_component(text);
  if (name.empty() || name == "." || name == "..") return;
  if (is_hidden_artifact_path(text) || is_sensitive_file(std::string_view(text)) ||
      is_temporary_file_name(ascii_lower(name)))
    return;
  // operator[] creates the batch, so it must come after the filters: an empty one would make
  // empty() false and send a notice without changes.
  PendingWorkspaceChanges& batch = pending_[owner->fingerprint];
  // Set before the size check, so a deletion that arrives when 200 paths are already listed still
  // tells the receiver that the tree may differ.
  if (raises_tree_change(kind)) batch.tree_may_change = true;
  if (batch.changes.size() >= kMaxChangesPerBatch) return;
  // A later event replaces the earlier kind: created, then modified is listed as "modified", while
  // tree_may_change stays true from the first.
  batch.changes[std::move(text)] = kind;
}

Json build_change_list(const std::map<std::string, WorkspaceChangeKind>& changes) {
  Json list = Json::array();
  for (const auto& [path, kind] : changes) {
    Json entry = Json::object();
    entry["path"] = path;
    entry["kind"] = std::string(change_kind_text(kind));
    list.push_back(std::move(entry));
  }
  return list;
}

Result<void> send_workspace_changed(const ChangeNoticeSink& sink, std::uint64_t& seq, PendingChangeSet pending) {
  for (auto& [fingerprint, batch] : pending) {
    // The message and its command id share this number. At UINT64_MAX the counter stays put
    // instead of wrapping to 0.
    const std::uint64_t noted = seq;
    if (seq != UINT64_MAX) ++seq;
    Json message = Json::object();
    message["type"] = "workspace.changed";
    message["workspace_fingerprint"] = fingerprint;
    message["seq"] = noted;
    message["at"] = now_rfc3339_record();
    message["changes"] = build_change_list(batch.changes);
    message["tree_may_change"] = batch.tree_may_change;
    TC_TRY(sink(std::move(message), "workspace-watch-" + std::to_string(noted)));
  }
  return {};
}

Result<void> watch_workspaces(const std::vector<config::WorkspaceConfig>& workspaces, std::stop_token stop,
                              const ChangeNoticeSink& sink, const WatcherLog& log) {
  auto created = platform::FsWatcher::create(
      [](std::string_view name) { return is_hidden_artifact_name(ascii_lower(name)); });
  if (!created) return fail(std::move(created).error().context("failed to start workspace watcher"));
  std::unique_ptr<platform::FsWatcher> watcher = std::move(*created);
  // next() may sleep without a limit, so a stop has to wake it. Declared after `watcher`, the
  // callback is destroyed first, and its destructor waits for a call running on another thread, so
  // wake() finds the watcher alive.
  std::stop_callback wake_on_stop(stop, [&watcher] { watcher->wake(); });

  std::size_t watched = 0;
  for (const auto& ws : workspaces) {
    if (auto ok = check_workspace_root(ws); !ok) {
      log("workspace watcher skipped '" + ws.label + "': " + ok.error().full());
      continue;
    }
    if (auto ok = watcher->watch_recursive(ws.path); !ok) {
      Error err = std::move(ok).error().context("failed to watch workspace " + ws.label);
      log("workspace watcher skipped '" + ws.label + "': " + err.full());
      continue;
    }
    ++watched;
  }
  // With no root registered, the loop would wait for events that cannot come.
  if (watched == 0) return {};
  log("workspace watcher active for " + std::to_string(watched) + " workspace(s)");

  ChangeBatcher batcher(workspaces);
  std::uint64_t seq = 1;
  // When the pending batch is due; a batch is due once the folders were
  // quiet for the quiet time.
  std::chrono::steady_clock::time_point due{};
  auto flush_if_due = [&]() -> Result<void> {
    if (batcher.empty() || std::chrono::steady_clock::now() < due) return {};
    return send_workspace_changed(sink, seq, batcher.take());
  };

  while (!stop.stop_requested()) {
    std::optional<std::chrono::milliseconds> wait;
    if (!batcher.empty()) {
      // Rounded up: 0.4 ms left becomes 1 ms, where rounding down to 0 would spin until the
      // deadline. A deadline already past gives a negative value, which is raised to 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
      wait = std::max(left, std::chrono::milliseconds{0});
    }
    platform::FsWatchItem item;
    auto got = watcher->next(wait, item);
    if (got == platform::FsWatcher::Wait::Closed) break;
    if (got == platform::FsWatcher::Wait::Timeout) {
      TC_TRY(flush_if_due());
      continue;
    }
    if (!item.event) {
      log("workspace watcher event error: " + item.error);
      // Errors may keep arriving with no timeout in between, so a due batch is sent here too.
      TC_TRY(flush_if_due());
      continue;
    }
    const WorkspaceChangeKind kind = kind_of(item.event->kind);
    for (const auto& path : item.event->paths) batcher.add(path, kind);
    // An event moves the deadline of the whole batch: with events at 0 and 300 ms it goes out at
    // about 800 ms.
    if (!batcher.empty()) due = std::chrono::steady_clock::now() + kWatchQuietTime;
  }
  // On a stop or a closed watcher the last batch is sent at once, without its quiet time.
  if (!batcher.empty()) return send_workspace_changed(sink, seq, batcher.take());
  return {};
}

void run_workspace_watcher_with(const std::vector<config::WorkspaceConfig>& workspaces, std::stop_token stop,
                                const ChangeNoticeSink& sink, const WatcherLog& log) {
  // An exception that leaves a thread's function ends the whole process, so each one is turned
  // into a log line here.
  try {
    auto result = watch_workspaces(workspaces, std::move(stop), sink, log);
    if (!result) log("workspace watcher stopped: " + result.error().full());
  } catch (const std::exception& e) {
    log(std::string("workspace watcher stopped: ") + e.what());
  } catch (...) {
    log("workspace watcher stopped: unexpected failure");
  }
}

}  // namespace tc::workspace
