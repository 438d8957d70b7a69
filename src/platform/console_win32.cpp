/*
 * Switches console output to UTF-8 and keeps the replaced code page in one atomic, which restoring
 * empties as it reads, so one caller acts.
 */
#include "platform/console_win32.h"

#include <windows.h>

#include <atomic>

namespace tc::platform {
namespace {

std::atomic<UINT> g_saved{0};  // 0: nothing to give back

}  // namespace

void use_utf8_console_output() {
  const UINT before = ::GetConsoleOutputCP();
  if (before == 0 || before == CP_UTF8) return;
  if (::SetConsoleOutputCP(CP_UTF8)) g_saved.store(before);
}

void restore_console_output() {
  if (const UINT saved = g_saved.exchange(0)) ::SetConsoleOutputCP(saved);
}

}  // namespace tc::platform
