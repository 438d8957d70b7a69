/*
 * Maps a provider text to the runtime kind that decides behaviour, and a kind back to its
 * canonical id. The text is kept beside the kind, so an alias keeps its spelling in what is sent
 * out.
 */
#include "runtime/adapters/provider.h"

#include "runtime/discovery/settings.h"

namespace tc::adapters {

RuntimeProvider parse_runtime_provider(std::string_view normal_text) {
  RuntimeProvider provider{.text = std::string(normal_text)};
  // Without a canonical match the kind keeps its default, unsupported, and the text still says
  // what was asked for.
  if (auto canonical = discovery::canonical_provider(normal_text)) {
    if (*canonical == discovery::kDeepseekTui) provider.kind = RuntimeKind::deepseek_tui;
    if (*canonical == discovery::kCodexCli) provider.kind = RuntimeKind::codex_cli;
    if (*canonical == discovery::kClaudeCode) provider.kind = RuntimeKind::claude_code;
  }
  return provider;
}

bool same_runtime(const RuntimeProvider& a, const RuntimeProvider& b) {
  // Two unsupported providers share one kind, so only their texts can tell them apart.
  if (a.kind == RuntimeKind::unsupported && b.kind == RuntimeKind::unsupported) return a.text == b.text;
  return a.kind == b.kind;
}

std::string_view runtime_kind_id(RuntimeKind kind) {
  switch (kind) {
    case RuntimeKind::deepseek_tui: return discovery::kDeepseekTui;
    case RuntimeKind::codex_cli: return discovery::kCodexCli;
    case RuntimeKind::claude_code: return discovery::kClaudeCode;
    case RuntimeKind::unsupported: break;
  }
  // Reached for unsupported, which has no id.
  return {};
}

RuntimeProvider runtime_provider_in_force(std::string_view stored_provider) {
  return parse_runtime_provider(discovery::effective_runtime_provider(stored_provider));
}

std::string runtime_display_name(const RuntimeProvider& provider) {
  return discovery::provider_display_name(provider.kind == RuntimeKind::unsupported ? discovery::kDeepseekTui
                                                                                    : provider.text);
}

}  // namespace tc::adapters
