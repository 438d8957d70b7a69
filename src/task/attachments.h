// Files attached to a task, downloaded next to the configuration before the
// runtime starts. They are data for the runtime to read: written without any
// execute permission and never run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_fwd.h"
#include "config/config.h"
#include "runtime/adapters/run_inputs.h"

namespace tc::task {

// Keeps ASCII letters, digits, "-", "." and "_"; every other character
// (separators, white space, non-ASCII) becomes one "_".
std::string sanitize_attachment_file_name(std::string_view text);

// "<config folder>/tasks/<task id>/<filtered command id>/attachments"; an
// empty command id adds no level, one of dots only is refused.
[[nodiscard]] Result<std::filesystem::path> attachment_dir(const std::filesystem::path& config_path, std::int64_t task_id,
                                             const std::string& command_id);

// Downloads every entry of the message's `attachments` array, in order, with
// plain GETs (no credentials, 60 s each). The first failure ends the call;
// files written before it stay. `stop` ends a download under way.
[[nodiscard]] Result<std::vector<adapters::TaskAttachment>> download_attachments(const std::filesystem::path& config_path,
                                                         const config::ConnectorConfig& config, std::int64_t task_id,
                                                         const std::string& command_id, const Json& message,
                                                         std::stop_token stop = {});

}  // namespace tc::task
