/*
 * Derives a repeatable device id by hashing the computer name joined with the profile folder's
 * path, or the name alone when no profile folder is found.
 */
#include "config/device_identity.h"

#include "common/crypto.h"
#include "common/text.h"
#include "platform/host.h"
#include "platform/known_folders.h"

namespace tc::config {

std::string derive_device_id() {
  std::string material = default_device_label();
  if (auto profile = platform::user_profile_dir()) material += path_text(*profile);
  return "dev-" + sha256_hex(material).substr(0, 16);
}

std::string default_device_label() { return platform::computer_name(); }

}  // namespace tc::config
