// Digests, Base64, random bytes and UUIDs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tc {

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view data);
// The 20 bytes of SHA-1 (the WebSocket handshake's accept key, nothing secret).
std::string sha1_bytes(std::string_view data);
// Standard Base64 with padding and no line breaks.
std::string base64_encode(std::string_view data);
// nullopt for text that is not standard padded Base64.
std::optional<std::string> base64_decode(std::string_view text);
// Fills `out` with `n` bytes from the operating system's random source.
void random_bytes(void* out, std::size_t n);
// Equal bytes, compared in a time that does not depend on where they differ
// (secrets offered by a client).
bool constant_time_equal(std::string_view a, std::string_view b);
// UUID version 4, 36 lower-case characters with hyphens.
std::string uuid_v4();

}  // namespace tc
