/*
 * Builds the messages that answer workspace requests, and runs the probe request itself. An
 * outcome, whether a payload or an error, becomes one reply with a matching trace line; a payload
 * that is already JSON text can be wrapped without being parsed.
 */
#include "workspace/replies.h"

#include <algorithm>

#include "common/text.h"
#include "workspace/request.h"
#include "workspace/workspace_probe.h"

namespace tc::workspace {

WorkspaceReply build_workspace_response(const std::string& request_id, const Result<Json>& outcome) {
  WorkspaceReply reply;
  reply.message = Json::object();
  reply.message["type"] = "workspace.response";
  reply.message["request_id"] = request_id;
  if (outcome) {
    reply.message["ok"] = true;
    reply.message["payload"] = *outcome;
    reply.trace_detail = kWorkspaceResponseOk;
  } else {
    std::string reason = outcome.error().full();
    reply.trace_detail = "message_type=workspace.response ok=false reason=" + one_line_preview(reason);
    reply.message["ok"] = false;
    reply.message["reason"] = std::move(reason);
  }
  return reply;
}

// The payload is pasted in unchecked, so it must be one complete JSON value or the whole message
// is malformed.
std::string workspace_response_text(const std::string& request_id, std::string_view payload_json) {
  Json head = Json::object();
  head["type"] = "workspace.response";
  head["request_id"] = request_id;
  head["ok"] = true;
  std::string text = dump_compact(head);
  text.pop_back();  // the payload is the last member
  // The 12 is the 11 characters of the "payload" key with its punctuation, plus the closing brace.
  text.reserve(text.size() + payload_json.size() + 12);
  text += ",\"payload\":";
  text += payload_json;
  text += '}';
  return text;
}

Result<Json> workspace_probe_outcome(config::SharedConfig& config, const Json& request) {
  auto path = json_string_at(request, "path");
  if (!path) return fail("workspace.probe missing path");
  std::optional<std::string> label = json_string_at(request, "label");
  if (label && is_blank(*label)) label.reset();
  const bool save = bool_at(request, "save");
  std::optional<std::string> replace = json_string_at(request, "replace_fingerprint");
  if (replace && is_blank(*replace)) replace.reset();

  TC_ASSIGN(config::WorkspaceConfig ws, probe_workspace(*path, label));
  Json value = workspace_probe_to_value(workspace_probe_from_config(ws, true, std::nullopt));
  if (save) {
    TC_TRY(config.update_and_save([&](config::ConnectorConfig& c) {
      // An entry with the same fingerprint is left for the upsert. Removal and insertion share one
      // update, so the old entry is not dropped in a separate save before the new one is added.
      if (replace && *replace != ws.fingerprint)
        std::erase_if(c.workspaces, [&](const config::WorkspaceConfig& w) { return w.fingerprint == *replace; });
      config::upsert_workspace(c.workspaces, ws);
    }));
  }
  return value;
}

}  // namespace tc::workspace
