#include "journal/command_ack.h"

#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "common/time.h"
#include "common/trace.h"
#include "journal/journal.h"

namespace tc {

Result<void> record_command_ack(const ConnectorLink& link, JournalState& state, std::int64_t task_id,
                                const std::string& connector_command_id, const std::string& status,
                                const std::optional<std::string>& reason) {
  std::string ack_id = uuid_v4();
  Json record = Json::object();
  record["ack_id"] = ack_id;
  record["task_id"] = task_id;
  record["connector_command_id"] = connector_command_id;
  record["status"] = status;
  record["created_at"] = now_rfc3339_record();
  if (reason) record["reason"] = *reason;
  TC_TRY(append_json_line(state.command_acks_path, record));

  Json message = Json::object();
  message["type"] = "task.command.ack";
  message["ack_id"] = ack_id;
  message["task_id"] = task_id;
  message["connector_command_id"] = connector_command_id;
  message["status"] = status;
  if (reason) message["reason"] = *reason;
  send_command_ack(link, state, std::move(message), connector_command_id, status);
  return {};
}

void send_command_ack(const ConnectorLink& link, JournalState& state, Json message,
                      const std::string& connector_command_id, const std::string& status) {
  auto start = std::chrono::steady_clock::now();
  if (state.send_failed()) return;
  std::int64_t task_id = 0;
  if (message.is_object()) {
    auto it = message.find("task_id");
    if (it != message.end()) task_id = json_i64(*it).value_or(0);
  }
  std::string detail = "task_id=" + std::to_string(task_id) + " status=" + status;
  auto queued = ws_send_json(link, std::move(message), SendTrace{connector_command_id, detail});
  if (!queued) {
    if (state.mark_send_failed()) write_stderr_line("task.command status send failed: " + queued.error().plain());
    return;
  }
  write_connector_trace(connector_command_id, "task_command_ack_queued_ws",
                        detail + " elapsed_ms=" + std::to_string(elapsed_ms(start)));
}

}  // namespace tc
