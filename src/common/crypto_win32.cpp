// Digests and randomness from the system's BCrypt. Randomness comes from
// ProcessPrng (bcryptprimitives.dll, Windows 10 and later), looked up at run
// time so that a system without it can still load the program, and from
// BCryptGenRandom otherwise.
#include <windows.h>

#include <bcrypt.h>

#include <cstdlib>

#include "common/crypto.h"

namespace tc {
namespace {

std::string digest(const wchar_t* algorithm, std::string_view data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  DWORD length = 0, got = 0;
  std::string out;
  if (BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg, algorithm, nullptr, 0)) &&
      BCRYPT_SUCCESS(::BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof length,
                                         &got, 0)) &&
      BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t left = data.size();
    bool ok = true;
    while (ok && left > 0) {
      const ULONG chunk = static_cast<ULONG>(left < 0x40000000 ? left : 0x40000000);
      ok = BCRYPT_SUCCESS(::BCryptHashData(hash, const_cast<PUCHAR>(p), chunk, 0));
      p += chunk;
      left -= chunk;
    }
    out.resize(length);
    if (!ok || !BCRYPT_SUCCESS(::BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(out.data()), length, 0)))
      std::abort();
  } else {
    std::abort();  // the system's own digest is always there
  }
  ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(alg, 0);
  return out;
}

using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);

ProcessPrngFn process_prng() {
  static const ProcessPrngFn fn = [] {
    HMODULE module = ::LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module ? reinterpret_cast<ProcessPrngFn>(reinterpret_cast<void*>(::GetProcAddress(module, "ProcessPrng")))
                  : nullptr;
  }();
  return fn;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest(BCRYPT_SHA256_ALGORITHM, data)) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string sha1_bytes(std::string_view data) { return digest(BCRYPT_SHA1_ALGORITHM, data); }

void random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ULONG chunk = static_cast<ULONG>(n < 0x10000000 ? n : 0x10000000);
    bool ok = false;
    if (ProcessPrngFn prng = process_prng()) ok = prng(p, chunk) != FALSE;
    if (!ok) ok = BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
    if (!ok) std::abort();  // no randomness means no safe identifiers
    p += chunk;
    n -= chunk;
  }
}

}  // namespace tc
