/*
 * Tells whether a runtime can be started by finding its program, reading its version and folding
 * the outcome into one JSON record. probe_runtime picks a branch by provider kind; each branch
 * returns at its first failure through failure_record or ends in ready_record. Both builders set
 * the same base keys, so provider, available, status, version and message are there whichever way
 * the probe went. Errors become text in the record instead of being returned, and nothing is kept
 * here between calls.
 */
#include "runtime/adapters/runtime_status.h"

#include "common/json.h"
#include "common/text.h"
#include "runtime/adapters/gateway.h"
#include "runtime/adapters/failure.h"
#include "runtime/adapters/model_settings.h"
#include "runtime/adapters/provider.h"
#include "runtime/discovery/deepseek_version.h"
#include "runtime/discovery/discovery.h"
#include "runtime/discovery/env_text.h"
#include "runtime/discovery/launch_plan.h"
#include "runtime/discovery/search_path.h"
#include "runtime/discovery/settings.h"
#include "runtime/discovery/version_run.h"

namespace tc::adapters {
namespace fs = std::filesystem;

namespace {

// Empty text becomes null, so a version run that succeeded but printed nothing still gives a ready
// record, with a null version.
Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// A base URL as shown: credentials in it are redacted.
Json url_or_null(const Result<std::string>& url) {
  // A URL that cannot be worked out shows as null; its error is dropped and does not change
  // `available` or `status`.
  if (!url) return nullptr;
  return redact_url(*url);
}

// The first part of every record; `extra` members go between `version` and `message`.
Json failure_record(const RuntimeProvider& provider, const std::string& failure_text, const Json& extra) {
  Json r = {{"provider", provider.text}, {"available", false}, {"status", classify_runtime_failure(failure_text)},
            {"version", nullptr}};
  // A member of `extra` replaces one set above when the names match, so its keys must stay apart
  // from the fixed ones. The message is set afterwards and wins.
  for (const auto& [k, v] : extra.items()) r[k] = v;
  r["message"] = runtime_failure_hint(provider.kind, failure_text);
  return r;
}

Json ready_record(const RuntimeProvider& provider, const Json& version, const Json& extra) {
  Json r = {{"provider", provider.text}, {"available", true}, {"status", "ready"}, {"version", version}};
  for (const auto& [k, v] : extra.items()) r[k] = v;
  r["message"] = nullptr;
  return r;
}

std::string trimmed(const std::string& text) { return std::string(trim_unicode(text)); }

Json probe_codex_cli(const config::ConnectorConfig& config) {
  // The provider text is the fixed name of this branch, not the spelling found in the
  // configuration.
  const RuntimeProvider provider{RuntimeKind::codex_cli, std::string(discovery::kCodexCli)};
  const Json none = Json::object();
  auto found = discovery::discover_codex_cli(discovery::effective_runtime_config(config).command);
  if (!found) return failure_record(provider, found.error().plain(), none);
  auto run = discovery::run_version_command(discovery::codex_version_argv(*found));
  if (!run) return failure_record(provider, run.error().plain(), none);
  // Only standard error explains a failed exit here; probe_claude_code also falls back to standard
  // output.
  if (!run->success) return failure_record(provider, trimmed(run->stderr_text), none);
  return ready_record(provider, text_or_null(trimmed(run->stdout_text)), none);
}

Json probe_deepseek_tui(const config::ConnectorConfig& config) {
  const RuntimeProvider provider{RuntimeKind::deepseek_tui, std::string(discovery::kDeepseekTui)};
  std::string mode = deepseek_llm_mode(config.runtime.env);
  Json gateway = uses_llm_gateway(config.runtime.env) ? url_or_null(llm_gateway_base_url(config)) : Json(nullptr);
  // Built before discovery, so a failed record shows the same model, mode and gateway as a ready
  // one.
  Json extra = {{"runtime_model", discovery::effective_runtime_model(config)}, {"llm_mode", mode}, {"gateway_base_url", gateway}};
  auto found = discovery::discover_deepseek_tui(config);
  if (!found) return failure_record(provider, found.error().plain(), extra);
  const Json file = found->has_filename() ? Json(path_text(found->filename())) : Json(nullptr);
  // The launch follows the release, so one that cannot be told cannot run a
  // task either. The record names the file, never its folder.
  auto version = discovery::deepseek_tui_version(*found);
  if (!version) {
    std::string text = "cannot tell which DeepSeek-TUI release this is: " + version.error().full();
    const std::string folder_and_file = path_text(*found);
    // The error text may quote the full path, so each occurrence is cut to the file name:
    // "/opt/x/codewhale" becomes "codewhale". A path without a file name is left out, which also
    // keeps an empty search text, found at every position, from reaching the loop.
    if (file.is_string())
      for (std::size_t at = 0; (at = text.find(folder_and_file, at)) != std::string::npos;) {
        text.replace(at, folder_and_file.size(), file.get<std::string>());
        // Stepping past the inserted name ends the loop even when the path has no folder and is
        // replaced by itself.
        at += file.get<std::string>().size();
      }
    return failure_record(provider, text, extra);
  }
  Json r = ready_record(provider, version->text, extra);
  // Added to the ready record alone; the failure records of this branch have no such key.
  r["path_redacted"] = file;
  return r;
}

}  // namespace

Json probe_claude_code(const config::ConnectorConfig& config) {
  const RuntimeProvider provider{RuntimeKind::claude_code, std::string(discovery::kClaudeCode)};
  auto found = discovery::discover_claude_code(discovery::effective_runtime_config(config).command);
  // Called at each return, so the model and base URL are worked out once per probe, whichever way
  // it ends.
  auto extra = [&] {
    return Json{{"runtime_model", claude_model(config)}, {"gateway_base_url", url_or_null(claude_base_url(config))}};
  };
  if (!found) return failure_record(provider, found.error().plain(), extra());
  auto run = discovery::run_version_command(discovery::claude_version_argv(*found));
  if (!run) return failure_record(provider, run.error().plain(), extra());
  std::string out = trimmed(run->stdout_text), err = trimmed(run->stderr_text);
  // The two streams back each other up in opposite order: a failure prefers standard error, a
  // success standard output.
  if (!run->success) return failure_record(provider, err.empty() ? out : err, extra());
  return ready_record(provider, text_or_null(out.empty() ? err : out), extra());
}

Json probe_runtime(const config::ConnectorConfig& config) {
  const RuntimeProvider provider = runtime_provider_in_force(config.runtime.provider);
  switch (provider.kind) {
    case RuntimeKind::codex_cli: return probe_codex_cli(config);
    case RuntimeKind::claude_code: return probe_claude_code(config);
    case RuntimeKind::deepseek_tui: return probe_deepseek_tui(config);
    // With no default case, a kind that has no case of its own also ends in the record below.
    case RuntimeKind::unsupported: break;
  }
  // Built by hand because no program was looked for: the status is fixed, and neither the
  // classifier nor the hint lookup sees the text.
  return Json{{"provider", provider.text},
              {"available", false},
              {"status", "exec_failed"},
              {"version", nullptr},
              {"message", "unsupported runtime provider: " + provider.text}};
}

server::RuntimeProbe runtime_probe_in_force() {
  return [](const config::ConnectorConfig& config) { return probe_runtime(config); };
}

}  // namespace tc::adapters
