/*
 * Prepares text for display, URLs and settings: cutting it, masking credentials, percent-encoding
 * it and reading numbers. The code works on bytes; the cutting functions find character boundaries
 * by looking for UTF-8 continuation bytes, while repair and trimming are left to the UTF-8 and
 * Unicode helpers. Nothing is remembered between calls, and only env_plus_digits depends on
 * anything besides its arguments, namely the environment.
 */
#include "common/text.h"

#include <algorithm>

#include "common/env.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace tc {
namespace {

constexpr std::string_view kTruncationMark = "\n...[truncated]";
constexpr std::string_view kRedacted = "<redacted>";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Replaces the value of every `token` query parameter ("token=" right after
// "?" or "&") up to the next "&" or the end.
std::string redact_token_values(std::string text) {
  constexpr std::string_view key = "token=";
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find(key, from);
    if (at == std::string::npos) return text;
    // Only a whole parameter name counts: in "?mytoken=x" the match follows a "y", so the search
    // moves on and the value stays.
    if (at == 0 || (text[at - 1] != '?' && text[at - 1] != '&')) {
      from = at + 1;
      continue;
    }
    std::size_t value = at + key.size();
    // The value ends only at "&" or the end of the text, so a "#" part behind it is masked along
    // with it.
    std::size_t end = text.find('&', value);
    if (end == std::string::npos) end = text.size();
    text.replace(value, end - value, kRedacted);
    // Resumes behind the inserted mark, so each replacement moves the search forward and the loop
    // ends.
    from = value + kRedacted.size();
  }
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    // The cut is made only when a character beyond the limit begins. With limit 3 "abc" is
    // returned unchanged; with limit 2 it becomes "ab" plus the mark, so the result is longer than
    // the limit by the mark.
    if (count == limit) {
      std::string out(text.substr(0, i));
      out += kTruncationMark;
      return out;
    }
    ++count;
  }
  return std::string(text);
}

std::pair<std::string, bool> truncate_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return {std::string(text), false};
  // Backs up from the limit to the start of the character it would split. "aé" is 3 bytes; with
  // limit 2 the byte at 2 is a continuation byte, so the cut moves to 1 and "a" is left. Reading
  // text[cut] is in range because the text is longer than the limit here.
  std::size_t cut = limit;
  while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
  return {std::string(text.substr(0, cut)), true};
}

std::string one_line_preview(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  // The limit applies after escaping, so each CR or LF uses up two of the 600 characters.
  return truncate_chars(escaped, 600);
}

std::string redact_url(std::string_view url) {
  std::string out;
  std::size_t scheme_end = url.find("://");
  std::size_t first_at = scheme_end == std::string_view::npos ? std::string_view::npos
                                                              : url.find('@', scheme_end + 3);
  if (first_at == std::string_view::npos) {
    out = std::string(url);
  } else {
    // A host never holds "@": a further "@" before the authority ends means
    // the password itself held a raw "@", and all of it is hidden.
    std::size_t last_at = first_at;
    // After the scheme, "me:a@b@host/x" becomes "<redacted>@host/x": the scan moves last_at to the
    // second "@" and stops at the "/".
    for (std::size_t i = first_at + 1; i < url.size(); ++i) {
      char c = url[i];
      if (c == '/' || c == '?' || c == '#') break;
      if (c == '@') last_at = i;
    }
    out.reserve(url.size() + kRedacted.size());
    out.append(url.substr(0, scheme_end));
    out += "://";
    out += kRedacted;
    out.append(url.substr(last_at));
  }
  return redact_token_values(std::move(out));
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The unsigned value is needed for the table lookup: a negative char shifted right would give
    // a negative index. "é" (bytes C3 A9) becomes "%C3%A9".
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string command_display(std::string_view executable, const std::vector<std::string>& prefix_args) {
  // Only the executable is repaired to valid UTF-8; the arguments are added as they are. Nothing
  // is quoted, so an argument holding a blank looks like two.
  std::string out = to_valid_utf8(executable);
  for (const auto& arg : prefix_args) {
    out += ' ';
    out += arg;
  }
  return out;
}

std::optional<std::uint64_t> parse_plus_digits(std::string_view text) {
  // Just one sign is dropped: "+" alone then fails the empty test and "++1" fails the digit test.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n at 1844674407370955161, a digit of 5 passes
    // and gives exactly UINT64_MAX, while a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::uint64_t env_plus_digits(const char* name, std::uint64_t fallback, std::uint64_t cap) {
  const std::optional<std::string> value = env_value(name);
  std::optional<std::uint64_t> n = value ? parse_plus_digits(*value) : std::nullopt;
  // An unset variable and an unreadable one both give the fallback, and the cap binds the fallback
  // too: fallback 30 with cap 10 gives 10.
  return std::min(n.value_or(fallback), cap);
}

std::string_view strip_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  // The result is a view into the caller's text, and is empty when the text was nothing but
  // slashes.
  return text;
}

std::string clean_output(std::string_view raw) {
  std::string valid = to_valid_utf8(raw);
  // trim_unicode returns a view into the local `valid`, so it must be copied before the function
  // returns.
  return std::string(trim_unicode(valid));
}

}  // namespace tc
