// The records a task hands to a runtime: a native session to resume and the
// files attached to the task.
#pragma once

#include <filesystem>
#include <string>

namespace tc::adapters {

// A runtime's native session that a later task can resume.
struct RuntimeSession {
  std::string runtime_provider;
  std::string runtime_session_id;
  bool operator==(const RuntimeSession&) const = default;
};

// A file attached to a task, downloaded before the runtime starts.
struct TaskAttachment {
  std::string id;
  std::string filename;
  std::string content_type;
  std::string description;  // the file name when none was given
  std::filesystem::path local_path;
  bool operator==(const TaskAttachment&) const = default;
};

}  // namespace tc::adapters
