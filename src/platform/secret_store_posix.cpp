/*
 * Encrypts secrets with AES-256-GCM under a key kept in a file of the user, and turns them back.
 * Both directions find the file through device_key_path and load it with read_key; only
 * protect_secret goes on to create_key when there is none. Both must agree on the sizes, the
 * nonce-ciphertext-tag layout and kAad, or stored secrets no longer open. The key is read from
 * disk on each call and not cached between calls.
 */
#include "platform/secret_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <memory>

#include "common/crypto.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/known_folders.h"

namespace tc::platform {
namespace {

constexpr std::size_t kKeySize = 32;
// The IV length EVP uses for GCM by default, so no call sets it.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Binds a ciphertext to its purpose, so it cannot pass for another kind of record.
constexpr std::string_view kAad = "tessaryn-connector secret v1";

using Key = std::array<unsigned char, kKeySize>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// nullopt when the key file does not exist.
[[nodiscard]] Result<std::optional<Key>> read_key(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a value and not an error: protect_secret then creates the key, while
    // unprotect_secret reports it.
    if (errno == ENOENT) return std::optional<Key>{};
    return fail(os_error(errno).context("failed to read device key " + path_text(path)));
  }
  // One byte more than a key, so that a file that is too long shows: a 40-byte file ends the loop
  // with got == 33 and is refused, just as a 10-byte one is with got == 10.
  unsigned char buf[kKeySize + 1];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(os_error(err).context("failed to read device key " + path_text(path)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != kKeySize) return fail("device key " + path_text(path) + " is damaged");
  Key key;
  std::copy(buf, buf + kKeySize, key.begin());
  return std::optional<Key>(key);
}

// Writes a new key under a temporary name and links it into place, so the key
// file appears whole or not at all and an existing key is never replaced.
[[nodiscard]] Result<Key> create_key(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  TC_TRY_CTX(create_dirs(dir, 0700), "failed to create device key dir " + path_text(dir));
  Key key;
  random_bytes(key.data(), key.size());
  // The temporary name stays in the key's own folder, since a hard link cannot cross file systems;
  // the UUID keeps concurrent creators apart.
  std::filesystem::path tmp = path;
  tmp += ".new-" + uuid_v4();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error(errno).context("failed to create device key " + path_text(path)));
  // fchmod sets 0600 whatever the umask took away at open, and fsync puts the bytes on disk before
  // the link below gives them the final name.
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  int err = errno;
  // A failing close also counts as a failed write, but it does not replace an earlier error.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // link fails with EEXIST when the name is taken, where rename would replace the key and make
  // everything protected under it unreadable.
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  ::unlink(tmp.c_str());
  if (!ok) {
    if (err == EEXIST) {
      // Another process made the key first: use that one.
      TC_ASSIGN(auto existing, read_key(path));
      // If that file has vanished again by now, control falls through to the EEXIST error.
      if (existing) return *existing;
    }
    return fail(os_error(err).context("failed to create device key " + path_text(path)));
  }
  return key;
}

[[nodiscard]] Result<std::filesystem::path> key_path_or_fail() {
  auto path = device_key_path();
  if (!path) return fail("failed to resolve device key directory");
  return *path;
}

}  // namespace

const std::string_view kProtectedSecretPrefix = kPosixSecretPrefix;

std::optional<std::filesystem::path> device_key_path() {
  auto base = local_app_data_dir();
  if (!base) return std::nullopt;
  return *base / "tessaryn-connector" / "device-key";
}

Result<std::string> protect_secret(std::string_view secret) {
  TC_ASSIGN(auto path, key_path_or_fail());
  TC_ASSIGN(auto existing, read_key(path));
  Key key;
  if (existing) {
    key = *existing;
  } else {
    TC_ASSIGN(key, create_key(path));
  }
  // Sized for all three parts at once: a 5-byte secret takes 12 + 5 + 16 = 33 bytes, with the
  // ciphertext at offset 12 and the tag at 17.
  std::string blob(kNonceSize + secret.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  // Must be new for every call, as GCM breaks down when a nonce repeats under one key. Protecting
  // the same secret twice therefore gives different texts.
  random_bytes(out, kNonceSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The && chain keeps the order EVP needs and stops at the first failure. The update with a null
  // output feeds in kAad, which is authenticated but not stored. The final call adds no bytes in
  // GCM but completes the tag, so the tag can be fetched only after it.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                              static_cast<int>(kAad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &len,
                              reinterpret_cast<const unsigned char*>(secret.data()),
                              static_cast<int>(secret.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                out + kNonceSize + secret.size()) == 1;
  std::fill(key.begin(), key.end(), 0);
  if (!ok) return fail("failed to encrypt secret");
  return std::string(kProtectedSecretPrefix) + base64_encode(blob);
}

Result<std::string> unprotect_secret(std::string_view stored) {
  if (!stored.starts_with(kProtectedSecretPrefix)) {
    if (is_protected_secret(stored)) return fail("secret was protected on another system");
    return fail("secret is not in protected form");
  }
  auto blob = base64_decode(stored.substr(kProtectedSecretPrefix.size()));
  // The shortest valid blob has 28 bytes, which is an empty secret. Without this check the
  // subtraction for text_size below would wrap around.
  if (!blob || blob->size() < kNonceSize + kTagSize) return fail("protected secret is damaged");
  TC_ASSIGN(auto path, key_path_or_fail());
  TC_ASSIGN(auto key, read_key(path));
  if (!key) return fail("device key " + path_text(path) + " does not exist");
  const auto* in = reinterpret_cast<const unsigned char*>(blob->data());
  std::size_t text_size = blob->size() - kNonceSize - kTagSize;
  std::string plain(text_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::array<unsigned char, kTagSize> tag;
  std::copy(in + kNonceSize + text_size, in + blob->size(), tag.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The update writes text to plain before anything is verified; only the final call compares the
  // tag. It fails for another key, a different kAad or a change to the nonce, ciphertext or tag,
  // so plain may be returned only once ok is true.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), in) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                              static_cast<int>(kAad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceSize, static_cast<int>(text_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  std::fill(key->begin(), key->end(), 0);
  if (!ok) return fail("protected secret does not match the device key " + path_text(path));
  return plain;
}

}  // namespace tc::platform
