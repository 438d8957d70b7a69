/*
 * Turns a payload into a numbered, serialised task event and hands it to the outbox. Single events
 * pass through prepare_task_event and then outbox_post; a caller that batches prepares its events
 * itself and gives them to emit_task_events later. Preparing takes the next sequence number from
 * the shared ConnectorState, lifts a writeback action out of the text and cuts the event to the
 * size limit. The action is looked for before the cut, so it is read from the full text.
 */
#include "task/task_event.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "common/unicode.h"
#include "journal/outbox.h"
#include "runtime/adapters/run_contract.h"
#include "server/websocket.h"
#include "task/connector_state.h"

namespace tc::task {
namespace {

// The match is exact. extract_writeback_action lowers a fence's info word before asking, but
// passes a name found in the JSON as it was written.
bool is_action_name(std::string_view s) { return s == adapters::kPublish || s == adapters::kPublishAlt; }

// The server takes no message longer than the connector takes itself: an
// event over that would be refused at every re-send, for ever. It goes out
// with its long texts cut as content is, or with its payload's names alone,
// and a mark that says how long it was.
constexpr std::size_t kMaxEventBytes = server::ws::kMaxMessageBytes;

// The root has depth 0, and containers at kMaxTextDepth are not entered, so texts below them stay
// whole. The size test counts bytes: a text within the limit in bytes is within it in characters
// too and needs no cut.
void cut_long_texts(Json& value, int depth) {
  if (value.is_string()) {
    if (value.get_ref<const std::string&>().size() > adapters::kRuntimeContentLimit)
      value = truncate_chars(value.get_ref<const std::string&>(), adapters::kRuntimeContentLimit);
  } else if ((value.is_array() || value.is_object()) && depth < adapters::kMaxTextDepth) {
    for (Json& element : value) cut_long_texts(element, depth + 1);
  }
}

// `members` of the payload (all when none are named), the mark, then the
// command id last as ever.
Json marked_payload(const Json& payload, std::size_t event_bytes, std::initializer_list<const char*> members = {}) {
  // Built as a separate object, because fit_event assigns the result over the very payload read
  // here. A payload that is no object gives only the mark.
  Json out = Json::object();
  auto short_text = [](const Json& v) {
    return v.is_string() && v.get_ref<const std::string&>().size() <= adapters::kRuntimeContentLimit;
  };
  if (payload.is_object()) {
    for (auto it = payload.begin(); it != payload.end(); ++it) {
      // Held back so that it can follow the mark.
      if (it.key() == "connector_command_id") continue;
      // Without names each member is copied whatever its type or length. With names, only short
      // texts pass: a listed "title" that is a number or too long is left out, and so is the mark
      // of an earlier pass.
      if (members.size() == 0) {
        out[it.key()] = *it;
      } else if (std::find(members.begin(), members.end(), it.key()) != members.end() && short_text(*it)) {
        out[it.key()] = *it;
      }
    }
  }
  // event_bytes is the length of the whole serialised event before any cut, not of the payload
  // alone.
  out["event_cut"] = {{"event_bytes", event_bytes}, {"limit_bytes", kMaxEventBytes}};
  if (payload.is_object())
    if (auto it = payload.find("connector_command_id"); it != payload.end() && short_text(*it))
      out["connector_command_id"] = *it;
  return out;
}

// Tries the mildest form first: the text as it is, then with long texts cut, then with a few named
// members. An event of exactly kMaxEventBytes goes out unchanged.
std::string fit_event(Json& event, std::string text) {
  if (text.size() <= kMaxEventBytes) return text;
  // Kept from before the first cut, so the mark of the second pass still tells the original
  // length.
  const std::size_t bytes = text.size();
  Json& payload = event["payload"];
  cut_long_texts(payload, 0);
  payload = marked_payload(payload, bytes);
  text = dump_compact(event);
  if (text.size() <= kMaxEventBytes) return text;
  payload = marked_payload(payload, bytes, {"role", "source", "runtime", "format", "display_kind", "visibility", "title"});
  // The action lies beside the payload, where cutting the payload does not shorten it, so the
  // smallest form goes without it.
  event.erase("matter_writeback_action");
  return dump_compact(event);
}

}  // namespace

// Collects the closed fenced blocks first, then judges them in order. A block that is not JSON, or
// whose info word is neither empty, "json" nor an action name, ends the search with nothing; a
// JSON object with another name is only passed over.
std::optional<Json> extract_writeback_action(std::string_view text) {
  struct Block {
    std::string_view info, body;
  };
  std::vector<Block> blocks;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = text.find("```", pos);
    if (open == std::string_view::npos) break;
    std::size_t nl = text.find('\n', open + 3);
    if (nl == std::string_view::npos) break;
    std::size_t close = text.find("```", nl + 1);
    if (close == std::string_view::npos) break;
    // For a fence at 0 with "json" and its newline at 7, the info is the 4 characters from 3 and
    // the body starts at 8. Both are views into the caller's text.
    blocks.push_back({trim_unicode(text.substr(open + 3, nl - open - 3)), text.substr(nl + 1, close - nl - 1)});
    pos = close + 3;
  }
  for (const auto& block : blocks) {
    std::string info = ascii_lower(block.info);
    auto value = parse_json(trim_unicode(block.body));
    if (!value) return std::nullopt;
    std::string name;
    if (is_action_name(info)) {
      name = info;
    } else if (info.empty() || info == "json") {
      // "action" wins over "kind" even when it is not a string, and then nothing is returned.
      const Json* chosen = nullptr;
      if (value->is_object()) {
        auto action = value->find("action");
        if (action != value->end())
          chosen = &*action;
        else if (auto kind = value->find("kind"); kind != value->end())
          chosen = &*kind;
      }
      if (!chosen || !chosen->is_string()) return std::nullopt;
      name = chosen->get<std::string>();
    } else {
      return std::nullopt;
    }
    if (!is_action_name(name) || !value->is_object()) continue;
    // A block known by its info word or its "kind" gets the "action" member here; one already
    // present is left as it stands.
    if (value->find("action") == value->end()) (*value)["action"] = name;
    return value;
  }
  return std::nullopt;
}

Result<journal::OutboxPost> prepare_task_event(ConnectorState& state, std::int64_t task_id, const std::string& event_type,
                                      Json payload, const std::optional<std::string>& status) {
  // Both are copied before the payload is moved into the event and perhaps cut, so the trace names
  // the original values.
  const std::string command_id = json_string_at(payload, "connector_command_id").value_or("-");
  const std::string display_kind = json_string_at(payload, "display_kind").value_or("-");
  const auto start = std::chrono::steady_clock::now();
  const std::string event_id = uuid_v4();
  const std::optional<std::uint64_t> next = state.take_seq();
  if (!next)
    return fail("no event sequence number is left: the journal already holds seq " +
                std::to_string(UINT64_MAX));
  const std::uint64_t seq = *next;

  // The content is searched only when the payload has no separate action source text; a source
  // without an action does not fall back to it.
  std::optional<Json> action;
  if (auto source = json_string_at(payload, adapters::kActionSourceContent))
    action = extract_writeback_action(*source);
  else if (auto content = json_string_at(payload, "content"))
    action = extract_writeback_action(*content);
  // The source text serves only the search above and must not reach the journal or the server.
  remove_member_swap(payload, adapters::kActionSourceContent);

  Json event = Json::object();
  event["type"] = "task.event";
  event["event_id"] = event_id;
  event["run_id"] = state.run_id;
  event["seq"] = seq;
  event["task_id"] = task_id;
  event["event_type"] = event_type;
  event["payload"] = std::move(payload);
  event["status"] = status ? Json(*status) : Json(nullptr);
  if (action) event["matter_writeback_action"] = std::move(*action);

  // One text for the journal line and the frame, so that replay sends what was sent.
  std::string text = fit_event(event, dump_compact(event));
  const std::string detail = "task_id=" + std::to_string(task_id) + " event_id=" + event_id +
                             " seq=" + std::to_string(seq) + " event_type=" + event_type +
                             " display_kind=" + display_kind;
  return journal::OutboxPost{state.events_path, std::move(text), std::nullopt, SendTrace{command_id, detail}, event_id, start};
}

Result<void> emit_task_event(const server::ConnectorLink& link, ConnectorState& state, std::int64_t task_id,
                             const std::string& event_type, Json payload, const std::optional<std::string>& status) {
  TC_ASSIGN(journal::OutboxPost post, prepare_task_event(state, task_id, event_type, std::move(payload), status));
  return journal::outbox_post(link, state, journal::kTaskEventRoad, std::move(post));
}

Result<void> emit_command_event(const server::ConnectorLink& link, ConnectorState& state, std::int64_t task_id,
                                const std::string& command_id, Json payload, const std::optional<std::string>& status) {
  // Stamped before the event is prepared, since prepare_task_event reads the command id for its
  // trace back out of the payload.
  return emit_task_event(link, state, task_id, "run", adapters::stamp_command_id(std::move(payload), command_id), status);
}

Result<void> emit_task_events(const server::ConnectorLink& link, ConnectorState& state, std::vector<journal::OutboxPost> posts,
                              const std::function<void(std::size_t)>& before_each) {
  return journal::outbox_post_batch(link, state, journal::kTaskEventRoad, std::move(posts), before_each);
}

Result<void> emit_task_failure_event(const adapters::RuntimeProvider& in_force, const server::ConnectorLink& link,
                                     ConnectorState& state, std::int64_t task_id, const std::string& command_id,
                                     const std::string& failure_kind, const std::string& title,
                                     const std::string& message) {
  Json payload = adapters::connector_payload({.content = message,
                                    .source = "tessaryn-connector",
                                    .runtime = in_force.text,
                                    .diagnostic_status = failure_kind,
                                    .display_kind = adapters::kKindError,
                                    .visibility = adapters::kVisibilityMain,
                                    .title = title});
  // The same text as the content, given under a second name.
  payload["message"] = message;
  return emit_command_event(link, state, task_id, command_id, std::move(payload), std::string("failed"));
}

}  // namespace tc::task
