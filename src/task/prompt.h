// The prompt a runtime gets for one task: fixed instructions, the context
// bundle and permission policy of the task.start message, the user's text,
// and notes on rejected writebacks and attached files. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json_fwd.h"
#include "runtime/adapters/provider.h"
#include "task/attachments.h"

namespace tc::task {

// Full form (`full_conversation`) or the reduced form for a runtime that
// resumes its own session: `conversation_recent` left out and said so.
std::string build_task_prompt(const Json& message, const std::string& user_text, bool full_conversation);

// The task's rejected writeback records, printed whole; unchanged when none.
std::string append_writeback_error_notes(std::string prompt, const std::vector<Json>& errors);

// The attachment list; the runtime decides the heading and hint.
std::string append_attachment_notes(std::string prompt, adapters::RuntimeKind runtime,
                                    const std::vector<adapters::TaskAttachment>& attachments);

// The message's `runtime_permission` in normal form; nothing when absent,
// not a text or not a known mode.
std::optional<std::string> task_runtime_permission(const Json& message);

}  // namespace tc::task
