// Per-user protection of secrets kept in files (the device token).
//
// Each system has its own protected form, a marker followed by Base64:
// - Linux: "protected:v1:", then nonce, AES-256-GCM ciphertext and tag, under
//   a random key that only this user can read
//   ("<local app data>/tessaryn-connector/device-key", 0600).
// - Windows: "protected:dpapi:v1:", then the DPAPI blob of the current user.
// Either marker counts as protected on both systems, so a token protected on
// the other system fails to unprotect instead of passing for a plain token.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tc::platform {

inline constexpr std::string_view kPosixSecretPrefix = "protected:v1:";
inline constexpr std::string_view kDpapiSecretPrefix = "protected:dpapi:v1:";
// This system's marker.
extern const std::string_view kProtectedSecretPrefix;

// Whether `stored` is in a protected form of any system (it may still fail
// to unprotect).
bool is_protected_secret(std::string_view stored);

// The protected form of `secret`; on Linux creates the device key on first use.
[[nodiscard]] Result<std::string> protect_secret(std::string_view secret);

// The secret back from its protected form. Fails when the text was damaged,
// protected on another system or by another user, or (Linux) when the key is
// missing or another one; never creates a key.
[[nodiscard]] Result<std::string> unprotect_secret(std::string_view stored);

// Where the device key lives, or nullopt when no data folder is known.
// Windows keeps no key file: always nullopt there.
std::optional<std::filesystem::path> device_key_path();

}  // namespace tc::platform
