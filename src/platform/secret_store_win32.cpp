#include "platform/secret_store.h"

// Placeholder until the Windows backend lands: nothing can be protected.
namespace tc::platform {

bool is_protected_secret(std::string_view stored) { return stored.starts_with(kProtectedSecretPrefix); }
Result<std::string> protect_secret(std::string_view) { return std::unexpected(Error("secret protection is not available yet")); }
Result<std::string> unprotect_secret(std::string_view) { return std::unexpected(Error("secret protection is not available yet")); }
std::optional<std::filesystem::path> device_key_path() { return std::nullopt; }

}  // namespace tc::platform
