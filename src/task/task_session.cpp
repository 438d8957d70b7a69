/*
 * Keeps a history and a lock file for each task in a folder derived from the config path and the
 * pairing. A start first takes the lock by creating its file exclusively, taking over a stale one
 * or polling until the wait ends. It then appends JSON records to the history and later searches
 * them for the session to resume, with the incoming message as fallback. The path functions are
 * the shared root: history, lock and removal all go through them, so a change there moves them
 * together.
 */
#include "task/task_session.h"

#include <thread>

#include "common/crypto.h"
#include "common/error_code.h"
#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "common/trace.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "journal/journal.h"
#include "platform/files.h"
#include "platform/process_tree.h"

namespace tc::task {
namespace {

std::filesystem::path base_folder(const std::filesystem::path& config_path) {
  // A bare file name such as "config.json" has an empty parent, so the current directory stands in
  // for it.
  auto parent = config_path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string trimmed_text(std::string_view s) {
  std::string valid = to_valid_utf8(s);
  return std::string(trim_unicode(valid));
}

// A session id worth looking at: text, not blank.
std::optional<std::string> session_id_at(const Json& object) {
  // Blank text counts as no id, but an id that passes is returned as stored, with its surrounding
  // spaces.
  auto id = json_string_at(object, "runtime_session_id");
  if (!id || trim_unicode(*id).empty()) return std::nullopt;
  return id;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto file = platform::File::open_read(path);
  if (!file) return std::nullopt;
  // A lock line is short; a stray big file is not read whole.
  auto text = file->read_all((1u << 20) + 1);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::string task_session_key(const config::ConnectorConfig& config) {
  std::string server = ascii_lower(strip_trailing_slashes(trimmed_text(config.server_url.value_or("unpaired"))));
  return sha256_hex(server + "\n" + config.device_id).substr(0, 16);
}

std::filesystem::path task_session_path(const std::filesystem::path& config_path, const config::ConnectorConfig& config,
                                        std::int64_t task_id) {
  // Task 42 gets "reliability/task-sessions/<key>/task-42.jsonl" beside the config file; the key
  // level keeps equal task ids of different pairings apart.
  return base_folder(config_path) / "reliability" / "task-sessions" / path_from_utf8(task_session_key(config)) /
         path_from_utf8("task-" + std::to_string(task_id) + ".jsonl");
}

std::filesystem::path task_session_lock_path(const std::filesystem::path& config_path, const config::ConnectorConfig& config,
                                             std::int64_t task_id) {
  auto path = task_session_path(config_path, config, task_id);
  path.replace_extension("lock");
  return path;
}

Result<void> append_task_session_record(const std::filesystem::path& config_path, const config::ConnectorConfig& config,
                                        std::int64_t task_id, const Json& record) {
  return journal::append_json_line(task_session_path(config_path, config, task_id), record);
}

void TaskSessionLock::release() {
  // An empty path marks a lock already released or moved from. Without this check, the destructor
  // running after an early release could delete the lock file the next start has created
  // meanwhile.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  path_.clear();
}

std::optional<std::uint32_t> lock_owner_pid(std::string_view text) {
  for (std::string_view word : split_unicode_whitespace(text)) {
    if (!word.starts_with("pid=")) continue;
    auto pid = parse_plus_digits(word.substr(4));
    // A malformed or too large number does not end the search; later words are still tried.
    // "pid=4294967296 pid=+12" yields 12.
    if (pid && *pid <= UINT32_MAX) return static_cast<std::uint32_t>(*pid);
  }
  return std::nullopt;
}

Result<std::optional<TaskSessionLock>> acquire_task_session_lock(const std::filesystem::path& config_path,
                                                                 const config::ConnectorConfig& config, std::int64_t task_id,
                                                                 const LockWait& wait) {
  // The steady clock keeps the wait limit independent of changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  const auto lock_path = task_session_lock_path(config_path, config, task_id);
  const std::string shown = path_text(lock_path);
  for (;;) {
    std::error_code dir_ec;
    std::filesystem::create_directories(lock_path.parent_path(), dir_ec);
    if (dir_ec)
      return fail(os_error(dir_ec).context("failed to create task session dir " +
                                                   path_text(lock_path.parent_path())));
    // Counted afresh in each polling round: the first recovery retries at once, the second sends
    // the loop to the sleep below.
    int recoveries = 0;
    // True means this round stops trying, either because the lock has a live owner or because its
    // two recoveries are used up.
    bool held = false;
    while (!held) {
      // Creation itself is the test for a free lock; an existing file comes back as an empty
      // value, not as an error.
      auto created = platform::File::create_new(lock_path);
      if (!created) return fail(std::move(created).error().context("failed to create task session lock " + shown));
      if (*created) {
        // The pid word is what lock_owner_pid looks for when another start finds this file, so
        // both must keep the same form.
        std::string line = now_rfc3339_record() + " pid=" + std::to_string(platform::current_process_id()) + "\n";
        TC_TRY((*created)->write(line));
        return std::optional<TaskSessionLock>(TaskSessionLock(lock_path));
      }

      std::optional<std::string> stale;
      auto info = platform::file_info(lock_path);
      if (!info) return fail(std::move(info).error().context("failed to inspect task session lock " + shown));
      if (!*info) {
        // Released between our two looks: try again at once (counted, so this cannot spin).
        if (++recoveries >= 2) held = true;
        continue;
      }
      const auto modified = (*info)->modified;
      auto now = std::chrono::system_clock::now();
      // Age is judged before the owner: at 21601 seconds the lock is stale whatever its pid, at
      // exactly 21600 the pid still decides. A modification time in the future proves no age and
      // also falls through to the pid.
      if (modified <= now && std::chrono::duration_cast<std::chrono::seconds>(now - modified).count() > 21600) {
        stale = "lock_age_stale";
      } else {
        auto content = read_text(lock_path);
        std::optional<std::uint32_t> owner;
        if (content && is_valid_utf8(*content)) owner = lock_owner_pid(*content);
        // Our own pid counts as a live owner, since another task thread of this process may hold
        // the lock.
        if (!owner)
          stale = "lock_owner_pid_missing";
        else if (*owner != platform::current_process_id() && !platform::is_process_running(*owner))
          stale = "lock_owner_pid_not_running";
      }
      if (!stale) {
        held = true;
        break;
      }
      std::error_code rm_ec;
      // The error code is not examined, because the next exclusive create shows whether the path
      // is free.
      std::filesystem::remove(lock_path, rm_ec);
      write_connector_trace("-", "task_session_lock_recovered",
                            "task_id=" + std::to_string(task_id) + " reason=" + *stale + " path=" + shown);
      if (++recoveries >= 2) held = true;
    }
    // Checked after an attempt, so even a zero limit tries once. A stop request is noticed here,
    // up to one poll interval late.
    if (wait.stop.stop_requested() || std::chrono::steady_clock::now() - started >= wait.limit)
      return std::optional<TaskSessionLock>();
    std::this_thread::sleep_for(wait.poll);
  }
}

Result<bool> remove_task_session_lock(const std::filesystem::path& config_path, const config::ConnectorConfig& config,
                                      std::int64_t task_id, const std::string& reason) {
  auto lock_path = task_session_lock_path(config_path, config, task_id);
  // Neither age nor owner is checked here, so the caller decides that the lock may go.
  TC_ASSIGN_CTX(bool removed, platform::remove_file(lock_path),
                "failed to remove task session lock " + path_text(lock_path));
  if (!removed) return false;
  write_connector_trace("-", "task_session_lock_removed",
                        "task_id=" + std::to_string(task_id) + " reason=" + reason + " path=" + path_text(lock_path));
  return true;
}

bool is_fresh_recovery(const Json& message) {
  if (!message.is_object()) return false;
  auto it = message.find("runtime_session");
  if (it == message.end() || !it->is_object()) return false;
  auto mode = json_string_at(*it, "mode");
  return mode && *mode == "fresh_recovery";
}

Result<std::optional<adapters::RuntimeSession>> find_bound_runtime_session(const std::filesystem::path& config_path,
                                                                 const config::ConnectorConfig& config, std::int64_t task_id,
                                                                 const adapters::RuntimeProvider& in_force) {
  TC_ASSIGN(auto records, journal::read_jsonl(task_session_path(config_path, config, task_id)));
  std::optional<adapters::RuntimeSession> found;
  for (const auto& record : records) {
    auto type = json_string_at(record, "type");
    if (!type || *type != "runtime_session_bound") continue;
    std::string provider = json_string_at(record, "runtime_provider").value_or("");
    if (!adapters::same_runtime(adapters::parse_runtime_provider(provider), in_force)) continue;
    // No break here, so later records replace earlier ones. A record with a blank id leaves the
    // previous find in place.
    if (auto session_id = session_id_at(record)) found = adapters::RuntimeSession{provider, *session_id};
  }
  return found;
}

std::optional<adapters::RuntimeSession> select_resume_session(std::optional<adapters::RuntimeSession> bound, const Json& message,
                                                    const adapters::RuntimeProvider& in_force) {
  if (bound) return bound;
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("runtime_session");
  if (it == message.end()) return std::nullopt;
  const Json& session = *it;
  if (session.is_object()) {
    auto provider = session.find("runtime_provider");
    // The fallback key is read only when the first is absent; a first key that is not a string
    // counts as naming no runtime.
    if (provider == session.end()) provider = session.find("provider");
    if (provider != session.end() && provider->is_string()) {
      std::string wanted = ascii_lower(trimmed_text(provider->get<std::string>()));
      // A blank name is treated like a missing one and does not reject the session.
      if (!wanted.empty() && !adapters::same_runtime(adapters::parse_runtime_provider(wanted), in_force))
        return std::nullopt;
    }
  }
  auto session_id = session_id_at(session);
  if (!session_id) return std::nullopt;
  return adapters::RuntimeSession{in_force.text, *session_id};
}

}  // namespace tc::task
