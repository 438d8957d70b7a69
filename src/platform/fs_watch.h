// Recursive file-system watching: every change below the watched folders
// arrives as an item on an in-process queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tc::platform {

enum class FsChange { Created, Deleted, Renamed, Modified, Other };

struct FsEvent {
  FsChange kind = FsChange::Other;
  std::vector<std::string> paths;  // absolute, as the watched root spells them
};

// Either an event or a problem the watcher ran into (it carries on).
struct FsWatchItem {
  std::optional<FsEvent> event;
  std::string error;
};

class FsWatcher {
 public:
  // Folders for which `skip_dir(name)` is true get no watch, nor does
  // anything below them. On Linux: inotify, one watch per folder.
  [[nodiscard]] static Result<std::unique_ptr<FsWatcher>> create(std::function<bool(std::string_view)> skip_dir);
  virtual ~FsWatcher() = default;

  // Watches `root` and every folder below it; links are not followed.
  // Fails when the root itself cannot be watched; trouble further down is
  // reported as error items.
  [[nodiscard]] virtual Result<void> watch_recursive(const std::string& root) = 0;

  enum class Wait { Item, Timeout, Closed };
  // Waits up to `timeout` (without one: as long as it takes) for the next
  // item. A wake() makes one wait return Timeout at once.
  virtual Wait next(std::optional<std::chrono::milliseconds> timeout, FsWatchItem& out) = 0;
  // Safe from any thread; a wake before the wait is kept for it.
  virtual void wake() = 0;
};

}  // namespace tc::platform
