// The workspace watcher: batches file changes per workspace and sends one
// `workspace.changed` notice per workspace once the folders are quiet.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_fwd.h"
#include "config/config.h"

namespace tc::workspace {

inline constexpr std::size_t kMaxChangesPerBatch = 200;
inline constexpr std::chrono::milliseconds kWatchQuietTime{500};

enum class WorkspaceChangeKind { Created, Deleted, Renamed, Modified, Changed };
std::string_view change_kind_text(WorkspaceChangeKind kind);
bool raises_tree_change(WorkspaceChangeKind kind);

struct PendingWorkspaceChanges {
  std::map<std::string, WorkspaceChangeKind> changes;  // byte order of the path
  bool tree_may_change = false;
};
// Keyed by workspace fingerprint.
using PendingChangeSet = std::map<std::string, PendingWorkspaceChanges>;

// Editors' and browsers' temporary files, by their lower-cased name.
bool is_temporary_file_name(std::string_view name);

// Sorts event paths into the batches of their workspaces.
class ChangeBatcher {
 public:
  explicit ChangeBatcher(std::vector<config::WorkspaceConfig> workspaces) : workspaces_(std::move(workspaces)) {}
  // Finds the owning workspace of an absolute event path and adds its
  // relative path, unless a rule drops it.
  void add(std::string_view event_path, WorkspaceChangeKind kind);
  bool empty() const { return pending_.empty(); }
  const PendingChangeSet& pending() const { return pending_; }
  PendingChangeSet take() { return std::exchange(pending_, {}); }

 private:
  std::vector<config::WorkspaceConfig> workspaces_;
  PendingChangeSet pending_;
};

Json build_change_list(const std::map<std::string, WorkspaceChangeKind>& changes);

// Queues one message; `command_id` is the trace's ("workspace-watch-{seq}").
using ChangeNoticeSink = std::function<Result<void>(Json message, const std::string& command_id)>;

// Sends every pending batch in fingerprint order, each with the next `seq`
// (which stops at its largest value), and leaves `pending` empty.
[[nodiscard]] Result<void> send_workspace_changed(const ChangeNoticeSink& sink, std::uint64_t& seq, PendingChangeSet pending);

// Lines for standard error ("workspace watcher ...").
using WatcherLog = std::function<void(const std::string&)>;

// The watcher proper: watches every workspace root until a stop is requested
// or the platform watcher goes away. It sleeps until a change arrives and
// keeps time only while a batch is pending.
[[nodiscard]] Result<void> watch_workspaces(const std::vector<config::WorkspaceConfig>& workspaces, std::stop_token stop,
                              const ChangeNoticeSink& sink, const WatcherLog& log);

// The thread body around watch_workspaces: an error becomes the line
// "workspace watcher stopped: {}".
void run_workspace_watcher_with(const std::vector<config::WorkspaceConfig>& workspaces, std::stop_token stop,
                                const ChangeNoticeSink& sink, const WatcherLog& log);

}  // namespace tc::workspace
