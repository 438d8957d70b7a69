/*
 * Computes SHA-256 and SHA-1 through one OpenSSL helper and fills buffers from the kernel's random
 * source.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include <openssl/evp.h>

#include "common/crypto.h"

namespace tc {
namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  // n is the length of the digest, 32 bytes for SHA-256 and 20 for SHA-1, not the size of the
  // buffer.
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest(EVP_sha256(), data)) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string sha1_bytes(std::string_view data) { return digest(EVP_sha1(), data); }

void random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // One call may deliver fewer bytes than asked, so the loop advances by what it got; an
    // interrupted call is repeated.
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no randomness means no safe identifiers
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

}  // namespace tc
