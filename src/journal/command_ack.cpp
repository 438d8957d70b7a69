#include "journal/command_ack.h"

#include "common/crypto.h"
#include "common/json.h"
#include "common/time.h"
#include "journal/outbox.h"

namespace tc::journal {
namespace {

std::string ack_detail(std::int64_t task_id, const std::string& status) {
  return "task_id=" + std::to_string(task_id) + " status=" + status;
}

Json ack_message(const std::string& ack_id, std::int64_t task_id, const std::string& connector_command_id,
                 const std::string& status, const std::optional<std::string>& reason) {
  Json message = Json::object();
  message["type"] = "task.command.ack";
  message["ack_id"] = ack_id;
  message["task_id"] = task_id;
  message["connector_command_id"] = connector_command_id;
  message["status"] = status;
  if (reason) message["reason"] = *reason;
  return message;
}

}  // namespace

Result<void> record_command_ack(const server::ConnectorLink& link, JournalState& state, std::int64_t task_id,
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
  Json message = ack_message(ack_id, task_id, connector_command_id, status, reason);
  return outbox_post(link, state, kCommandAckRoad,
                     OutboxPost{state.command_acks_path, dump_compact(message), dump_compact(record),
                                SendTrace{connector_command_id, ack_detail(task_id, status)}, ack_id});
}

void send_unjournaled_command_ack(const server::ConnectorLink& link, JournalState& state, std::int64_t task_id,
                                  const std::string& connector_command_id, const std::string& status,
                                  const std::optional<std::string>& reason) {
  send_command_ack(link, state, ack_message(uuid_v4(), task_id, connector_command_id, status, reason),
                   connector_command_id, status);
}

void send_command_ack(const server::ConnectorLink& link, JournalState& state, Json message,
                      const std::string& connector_command_id, const std::string& status,
                      const std::optional<std::string>& in_flight_id) {
  auto start = std::chrono::steady_clock::now();
  if (state.send_failed()) {
    if (in_flight_id) state.in_flight->release(kCommandAckRoad.journal, *in_flight_id);
    return;
  }
  std::int64_t task_id = 0;
  if (message.is_object()) {
    auto it = message.find("task_id");
    if (it != message.end()) task_id = json_i64(*it).value_or(0);
  }
  (void)outbox_queue(link, state, kCommandAckRoad, dump_compact(message),
                     SendTrace{connector_command_id, ack_detail(task_id, status)}, start, in_flight_id);
}

}  // namespace tc::journal
