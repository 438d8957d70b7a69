// Per-user protection of secrets kept in files (the device token).
//
// A protected secret is the text "protected:v1:" followed by Base64 of
// nonce, AES-256-GCM ciphertext and tag, under a random key that only this
// user can read ("<local app data>/tessaryn-connector/device-key", 0600).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tc::platform {

inline constexpr std::string_view kProtectedSecretPrefix = "protected:v1:";

// Whether `stored` is in protected form (it may still fail to unprotect).
bool is_protected_secret(std::string_view stored);

// The protected form of `secret`; creates the device key on first use.
[[nodiscard]] Result<std::string> protect_secret(std::string_view secret);

// The secret back from its protected form. Fails when the key is missing or
// another one, or the text was damaged; never creates a key.
[[nodiscard]] Result<std::string> unprotect_secret(std::string_view stored);

// Where the device key lives, or nullopt when no data folder is known.
std::optional<std::filesystem::path> device_key_path();

}  // namespace tc::platform
