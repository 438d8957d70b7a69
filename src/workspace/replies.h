// The one reply message of every workspace, git and runtime request, and the
// workspace.probe request.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "config/shared_config.h"

namespace tc::workspace {

// The send trace's detail of every successful reply.
inline constexpr std::string_view kWorkspaceResponseOk = "message_type=workspace.response ok=true";

struct WorkspaceReply {
  Json message;              // the workspace.response object
  std::string trace_detail;  // the detail of its send trace
};

// {"type", "request_id", "ok", "payload"} or {"type", "request_id", "ok", "reason"}
// with the error's full text.
WorkspaceReply build_workspace_response(const std::string& request_id, const Result<Json>& outcome);
// The compact text of the successful reply whose payload is `payload_json`
// (compact JSON of an object), the same bytes as dumping the message.
std::string workspace_response_text(const std::string& request_id, std::string_view payload_json);

// Probes the request's folder and, with `save`, stores it (dropping the
// entry of `replace_fingerprint`) and rewrites "config.json" as one step.
// The probe record, or the error to answer with.
[[nodiscard]] Result<Json> workspace_probe_outcome(config::SharedConfig& config, const Json& request);

}  // namespace tc::workspace
