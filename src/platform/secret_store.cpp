/*
 * Recognises a protected secret by its marker alone, without decoding what follows.
 */
#include "platform/secret_store.h"

namespace tc::platform {

bool is_protected_secret(std::string_view stored) {
  return stored.starts_with(kPosixSecretPrefix) || stored.starts_with(kDpapiSecretPrefix);
}

}  // namespace tc::platform
