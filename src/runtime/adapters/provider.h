// The runtime a task runs with, read once where the task starts and carried
// from there: the kind decides, the text goes out as it was in force.
#pragma once

#include <string>
#include <string_view>

namespace tc::adapters {

enum class RuntimeKind { deepseek_tui, codex_cli, claude_code, unsupported };

struct RuntimeProvider {
  RuntimeKind kind = RuntimeKind::unsupported;
  // The text in force in its normal form, as events and session records
  // carry it: "deepseek" stays "deepseek" there.
  std::string text;
  bool operator==(const RuntimeProvider&) const = default;
};

// The same runtime: a supported kind by its kind, whatever its spelling
// ("deepseek" is "deepseek-tui"), an unsupported text by its text.
bool same_runtime(const RuntimeProvider& a, const RuntimeProvider& b);
// The canonical id of a supported kind ("deepseek-tui", "codex-cli",
// "claude-code"), as the runtime's own events name it; empty for unsupported.
std::string_view runtime_kind_id(RuntimeKind kind);

// The kind of a provider text in its normal form, compared exactly.
RuntimeProvider parse_runtime_provider(std::string_view normal_text);
// The provider in force for these stored settings (the override read now).
RuntimeProvider runtime_provider_in_force(std::string_view stored_provider);
// "DeepSeek-TUI", "CodeX CLI" or "Claude Code"; an unsupported text is shown
// as the default runtime, whose place it took.
std::string runtime_display_name(const RuntimeProvider& provider);

}  // namespace tc::adapters
