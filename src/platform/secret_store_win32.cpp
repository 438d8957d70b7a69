// Secrets under DPAPI: CryptProtectData for the current user, with the
// purpose as extra entropy so that a blob made for something else does not
// open here. Windows keeps the key with the user's logon; no file of ours.
#include "platform/secret_store.h"

#include <windows.h>
#include <wincrypt.h>

#include <memory>

#include "common/crypto.h"

namespace tc::platform {
namespace {

constexpr std::string_view kEntropy = "tessaryn-connector secret v1";

DATA_BLOB blob_of(std::string_view data) {
  return DATA_BLOB{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
}

struct LocalFreer {
  void operator()(BYTE* p) const { ::LocalFree(p); }
};

}  // namespace

const std::string_view kProtectedSecretPrefix = kDpapiSecretPrefix;

std::optional<std::filesystem::path> device_key_path() { return std::nullopt; }

Result<std::string> protect_secret(std::string_view secret) {
  DATA_BLOB in = blob_of(secret);
  DATA_BLOB entropy = blob_of(kEntropy);
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return fail(last_os_error().context("failed to encrypt secret"));
  std::unique_ptr<BYTE, LocalFreer> owned(out.pbData);
  return std::string(kProtectedSecretPrefix) +
         base64_encode(std::string_view(reinterpret_cast<const char*>(out.pbData), out.cbData));
}

Result<std::string> unprotect_secret(std::string_view stored) {
  if (!stored.starts_with(kProtectedSecretPrefix)) {
    if (is_protected_secret(stored)) return fail("secret was protected on another system");
    return fail("secret is not in protected form");
  }
  auto blob = base64_decode(stored.substr(kProtectedSecretPrefix.size()));
  if (!blob || blob->empty()) return fail("protected secret is damaged");
  DATA_BLOB in = blob_of(*blob);
  DATA_BLOB entropy = blob_of(kEntropy);
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return fail(last_os_error().context("protected secret does not open for this user"));
  std::unique_ptr<BYTE, LocalFreer> owned(out.pbData);
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  return plain;
}

}  // namespace tc::platform
