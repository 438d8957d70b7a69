// The runtime prints only a fingerprint of a session's id; the id itself is
// the name of the session's file in the runtime's home. Resuming a session
// finds that file again by the fingerprint, so the id never leaves this
// machine and the runtime loads exactly the session it reported.
#include <cstdio>
#include <system_error>

#include "common/env.h"
#include "common/text.h"
#include "platform/files.h"
#include "runtime/adapters/deepseek_tui.h"
#include "runtime/adapters/run_contract.h"

namespace tc::adapters {
namespace {

constexpr std::string_view kRefPrefix = "<redacted:";

std::optional<std::filesystem::path> set_path(const char* name) {
  auto value = env_value(name);
  if (!value || value->empty()) return std::nullopt;
  return path_from_utf8(*value);
}

}  // namespace

bool is_redacted_session_ref(std::string_view text) {
  if (text.size() != kRefPrefix.size() + 17 || !text.starts_with(kRefPrefix) || !text.ends_with('>')) return false;
  for (char c : text.substr(kRefPrefix.size(), 16))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string redacted_session_ref(std::string_view id) {
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : id) {
    h ^= static_cast<unsigned char>(c);
    h *= kPrime;
  }
  h ^= static_cast<std::uint64_t>(id.size());
  h *= kPrime;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return std::string(kRefPrefix) + hex + ">";
}

std::vector<std::filesystem::path> deepseek_session_folders() {
  if (auto home = set_path("CODEWHALE_HOME"); home && home->is_absolute()) return {*home / "sessions"};
  auto user = set_path("HOME");
  if (!user) user = set_path("USERPROFILE");
  if (!user) return {};
  return {*user / ".codewhale" / "sessions", *user / ".deepseek" / "sessions"};
}

std::optional<std::string> find_session_by_ref(std::string_view ref, const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::filesystem::path& file = it->path();
      if (file.extension() != ".json") continue;
      std::string id = path_utf8(file.stem());
      // Only an id that can go on a command line as it is.
      if (usable_session_id(id) && redacted_session_ref(id) == ref) return id;
    }
  }
  return std::nullopt;
}

}  // namespace tc::adapters
