/*
 * Parses and checks one HTTP request held in memory, with no state and no socket access. The
 * caller finds the end of the head, parses the bytes before it, checks the key against the parsed
 * Authorization value and only then needs the body functions. Malformed header lines are skipped
 * rather than refused; an empty head and an invalid body are the cases that fail.
 */
#include "llm_proxy/proxy_request.h"

#include <algorithm>
#include <exception>

#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace tc::llm_proxy {

std::optional<std::size_t> find_head_end(std::string_view buffer) {
  auto at = buffer.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::uint64_t parse_content_length(std::string_view value) {
  return parse_plus_digits(trim_unicode(value)).value_or(0);
}

Result<LlmProxyRequestHead> parse_request_head(std::string_view head_bytes) {
  if (head_bytes.empty()) return fail("missing request line");
  // Made valid first, because the trimming and splitting below require valid UTF-8.
  std::string text = to_valid_utf8(head_bytes);
  LlmProxyRequestHead head;
  std::string_view rest(text);
  bool first = true;
  while (true) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      auto words = split_unicode_whitespace(line);
      // The words are views into `text`, so they are copied into the head before it goes. Anything
      // after the second word, such as the HTTP version, is ignored.
      if (words.size() > 0) head.method = std::string(words[0]);
      if (words.size() > 1) head.path = std::string(words[1]);
      first = false;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      // The name is trimmed as well, so "Content-Length : 12" is still recognised.
      std::string name = ascii_lower(trim_unicode(line.substr(0, colon)));
      std::string_view value = line.substr(colon + 1);
      if (name == "authorization") head.authorization = std::string(trim_unicode(value));
      else if (name == "content-length") head.content_length = parse_content_length(value);
    }
    // The last line has no LF after it, so it is handled before the loop ends.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return head;
}

bool bearer_key_matches(const std::optional<std::string>& authorization, std::string_view key) {
  // An empty key matches nothing, not even an empty credential.
  if (!authorization || key.empty()) return false;
  std::string_view value(*authorization);
  // The length test comes first so that value[6] exists. "bearer  abc" passes and, with both
  // spaces removed below, leaves "abc" for the comparison.
  if (value.size() < 7 || ascii_lower(value.substr(0, 6)) != "bearer" || value[6] != ' ') return false;
  value.remove_prefix(6);
  while (value.starts_with(' ')) value.remove_prefix(1);
  return constant_time_equal(value, key);
}

Result<Json> parse_chat_body(std::string_view body) {
  constexpr const char* kInvalid = "invalid chat/completions json";
  // The parser would skip a byte order mark; it is not white space.
  if (body.starts_with("\xEF\xBB\xBF")) return fail(Error("unexpected byte order mark").context(kInvalid));
  auto parsed = parse_json_or_error(body);
  if (!parsed) return fail(std::move(parsed).error().context(kInvalid));
  return parsed;
}

bool is_chat_completions_request(std::string_view method, std::string_view path) {
  // "/v1/chat/completions" matches; the same path with a query string after it does not.
  return method == "POST" && path.ends_with("/chat/completions");
}

}  // namespace tc::llm_proxy
