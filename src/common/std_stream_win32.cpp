/*
 * Writes bytes through WriteFile on the process's standard handle, looping until all are taken or
 * a write fails.
 */
#include <windows.h>

#include "common/std_stream.h"

namespace tc {

void write_std_stream(StdStream stream, std::string_view data) {
  HANDLE h = ::GetStdHandle(stream == StdStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!data.empty()) {
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB.
    const DWORD chunk = static_cast<DWORD>(data.size() < (1u << 30) ? data.size() : (1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(h, data.data(), chunk, &wrote, nullptr) || wrote == 0) return;
    data.remove_prefix(wrote);
  }
}

}  // namespace tc
