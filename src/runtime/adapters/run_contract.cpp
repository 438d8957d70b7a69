/*
 * Holds the small rules that adapters apply around a run: cleaning the working folder, accepting a
 * session id, choosing the permission, wording start errors and emitting output. Apart from
 * emission, which reports through the sink, these functions only compute a value from their
 * arguments.
 */
#include "runtime/adapters/run_contract.h"

#include "common/unicode.h"
#include "common/utf8.h"
#include "platform/windows_path.h"
#include "runtime/adapters/payloads.h"
#include "runtime/discovery/settings.h"

namespace tc::adapters {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string strip_verbatim_prefix(std::string_view folder) {
  const std::string text = to_valid_utf8(folder);
  // The prefix is tested on a valid UTF-8 copy, but a folder without the prefix is returned with
  // its original bytes.
  return platform::is_verbatim(text) ? platform::without_verbatim_prefix(text) : std::string(folder);
}

bool usable_session_id(std::string_view id) {
  // An id with a leading dash could be taken for an option on the command line. Validity is
  // checked first because the loop below decodes the bytes.
  if (id.empty() || id.front() == '-' || !is_valid_utf8(id)) return false;
  for (std::size_t i = 0; i < id.size();) {
    // Decoding moves i past the character; the loop has no step of its own.
    char32_t c = decode_utf8_at(id, i);
    if (is_unicode_space(c) || is_control(c)) return false;
  }
  return true;
}

std::optional<std::string> resume_session_id(const std::optional<RuntimeSession>& session) {
  if (!session || !usable_session_id(session->runtime_session_id)) return std::nullopt;
  return session->runtime_session_id;
}

bool runtime_exit_failed(const platform::ExitStatus& status) { return !status.success(); }

Error context_spawn_deepseek_tui(Error start_error, std::string_view cwd) {
  return std::move(start_error).context("failed to spawn deepseek-tui exec in '" + std::string(cwd) + "'");
}

Error context_spawn_codex(Error start_error, std::string_view command_display, std::string_view cwd) {
  return std::move(start_error)
      .context("failed to spawn CodeX CLI command '" + std::string(command_display) + "' in '" + std::string(cwd) +
               "'");
}

Error context_spawn_claude_code(Error start_error, std::string_view command_display, std::string_view cwd) {
  return std::move(start_error)
      .context("failed to spawn Claude Code command '" + std::string(command_display) + "' in '" +
               std::string(cwd) + "'");
}

Json stamp_command_id(Json payload, const std::string& command_id) {
  if (payload.is_object()) payload["connector_command_id"] = command_id;
  return payload;
}

Result<EmitOutcome> emit_output_payload(RunSink& sink, const std::string& command_id, Json payload,
                                        bool with_progress_record) {
  std::optional<Json> record;
  // The record must be made before the payload is moved into the sink.
  if (with_progress_record) record = assistant_progress_record(payload, command_id);
  // Nothing is emitted after a cancel seen here. There is no second test between the payload and
  // its record, so a cancel in between does not separate them.
  if (sink.cancelled()) return EmitOutcome::Cancelled;
  TC_TRY(sink.emit(kEventTypeRun, std::move(payload), std::string(kStatusRunning)));
  if (record) TC_TRY(sink.emit(kEventTypeProgress, std::move(*record), std::nullopt));
  return EmitOutcome::Emitted;
}

std::string run_permission(const config::RuntimeConfig& runtime, const std::optional<std::string>& override_text) {
  // An override that does not parse is ignored, not reported, and the configured permission
  // applies.
  if (override_text)
    if (auto parsed = discovery::parse_runtime_permission(*override_text)) return *parsed;
  return runtime.permission;
}

}  // namespace tc::adapters
