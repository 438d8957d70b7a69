// Stands in for bcryptprimitives.dll, which Wine 8 lacks: the Windows builds
// of the runtimes (claude.exe, codex.exe) import its ProcessPrng and do not
// load without it. It answers from BCryptGenRandom, as the real one draws
// from the system's generator. cmake/wine-prefix.sh puts it in the test
// prefix for those programs only, so the connector and the test programs
// still meet a system without ProcessPrng and take their fallback.
#include <windows.h>

#include <bcrypt.h>

extern "C" BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  while (size > 0) {
    const ULONG chunk = size < 0x10000000 ? static_cast<ULONG>(size) : 0x10000000UL;
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return FALSE;
    data += chunk;
    size -= chunk;
  }
  return TRUE;
}
