#include "config/shared_config.h"

namespace tc::config {

ConnectorConfig SharedConfig::snapshot() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return config_;
}

std::vector<WorkspaceConfig> SharedConfig::workspaces() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return config_.workspaces;
}

Result<void> SharedConfig::update_and_save(const std::function<void(ConnectorConfig&)>& change) {
  std::lock_guard<std::mutex> guard(mutex_);
  change(config_);
  return save_config(path_, config_);
}

}  // namespace tc::config
