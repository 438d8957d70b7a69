// Reading one request of the local model-call endpoint: the head's end, its
// request line and the two headers that matter, the key check and the route.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_fwd.h"

namespace tc::llm_proxy {

// A head without its terminator may grow to this many bytes.
inline constexpr std::size_t kLlmProxyMaxHeadBytes = 65536;
// Larger announced bodies are refused before anything is read or kept.
inline constexpr std::uint64_t kLlmProxyMaxBodyBytes = 32ull << 20;

struct LlmProxyRequestHead {
  std::string method;  // empty when missing
  std::string path;    // empty when missing
  std::optional<std::string> authorization;  // the last Authorization value, trimmed
  std::uint64_t content_length = 0;          // the last Content-Length line; 0 when invalid
};

struct LlmProxyRequest {
  std::string method;
  std::string path;
  std::string body;
};

// Offset of the first "\r\n\r\n".
std::optional<std::size_t> find_head_end(std::string_view buffer);

// The head bytes before the terminator. Fails with "missing request line"
// when they are empty.
[[nodiscard]] Result<LlmProxyRequestHead> parse_request_head(std::string_view head);

// An optional "+" and decimal digits within 64 bits, after trimming; else 0.
std::uint64_t parse_content_length(std::string_view value);

// "Bearer" (any ASCII case), one or more spaces, then exactly `key`; compared
// in constant time.
bool bearer_key_matches(const std::optional<std::string>& authorization, std::string_view key);

// One JSON value with nothing but spaces, tabs, CR and LF around it, nested
// no deeper than kMaxJsonDepth; else "invalid chat/completions json" over the
// parser's error.
[[nodiscard]] Result<Json> parse_chat_body(std::string_view body);

// POST to a path that ends in "/chat/completions", both exact.
bool is_chat_completions_request(std::string_view method, std::string_view path);

}  // namespace tc::llm_proxy
