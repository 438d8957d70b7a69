// The console's output code page: UTF-8 while the connector runs, given back
// on every way out, since the user's console window outlives the connector
// and what runs in it next reads its own code page. A stop by Ctrl-C or a
// closed console ends the process in exit_now, which gives it back too.
#pragma once

namespace tc::platform {

// Sets the console's output code page to UTF-8 and remembers the one it
// had; without a console nothing happens.
void use_utf8_console_output();
// Gives the console its code page back; more calls, from any thread, do nothing.
void restore_console_output();

}  // namespace tc::platform
