// The one configuration of a running connector, shared by the connection's
// handlers and the folder picker's threads behind one lock, so that a change
// and the rewrite of "config.json" that follows it happen as one step.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "common/error.h"
#include "config/config.h"

namespace tc::config {

class SharedConfig {
 public:
  SharedConfig(std::filesystem::path path, ConnectorConfig config)
      : path_(std::move(path)), config_(std::move(config)) {}
  SharedConfig(const SharedConfig&) = delete;
  SharedConfig& operator=(const SharedConfig&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A whole copy, for task threads and per-message reads.
  ConnectorConfig snapshot() const;
  std::vector<WorkspaceConfig> workspaces() const;

  // Changes the configuration and rewrites the file while holding the lock.
  // The change stays in memory even when the write fails.
  [[nodiscard]] Result<void> update_and_save(const std::function<void(ConnectorConfig&)>& change);

  // Runs `fn` on the configuration under the lock; for callers that need
  // to decide themselves whether and when to save (with save_config(path(), c)).
  template <typename F>
  decltype(auto) with_lock(F&& fn) {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::forward<F>(fn)(config_);
  }

 private:
  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  ConnectorConfig config_;
};

}  // namespace tc::config
