// Small text functions shared by every module. Pure; none can fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unicode.h"

namespace tc {

// First `limit` characters; when more follow, "\n...[truncated]" is appended.
std::string truncate_chars(std::string_view text, std::size_t limit);
// Longest prefix of at most `limit` bytes ending on a character boundary; true when cut.
std::pair<std::string, bool> truncate_utf8(std::string_view text, std::size_t limit);
// CR and LF as "\r" and "\n", then cut to 600 characters.
std::string one_line_preview(std::string_view text);
// Credentials between "://" and "@" become "<redacted>", and so does every
// `token=` query value. When the user information itself holds "@" (a raw
// "@" in a password), everything up to the last "@" before the host ends is
// redacted, so no part of the password shows.
std::string redact_url(std::string_view url);
// RFC 3986 unreserved bytes kept, every other byte as %XX.
std::string percent_encode(std::string_view text);
// The executable and its prefix arguments joined by single blanks.
std::string command_display(std::string_view executable, const std::vector<std::string>& prefix_args);
// Without the "/" characters at its end (a base URL before a path is added).
std::string_view strip_trailing_slashes(std::string_view text);
// Outside output (git, dialogs): invalid UTF-8 replaced, then Unicode white
// space trimmed.
std::string clean_output(std::string_view raw);
// An optional "+" then one or more decimal digits, nothing else, within 64
// bits; nullopt otherwise. The number form of counts and limits read from
// headers, lock files and the environment.
std::optional<std::uint64_t> parse_plus_digits(std::string_view text);
// The variable's value as parse_plus_digits reads it, else `fallback`; at
// most `cap`. Lets a test shorten a wait that is a constant otherwise.
std::uint64_t env_plus_digits(const char* name, std::uint64_t fallback, std::uint64_t cap);
// Text and paths meet only in these three. std::filesystem::path reads
// narrow text in the ANSI code page on Windows and cannot give back a name
// that holds a lone surrogate, so no other code converts between them
// (scripts/check_path_conversions.py holds the Windows build to that).
//
// A path as text to show (messages, JSON): UTF-8, with U+FFFD for what the
// system's own form cannot give (bytes that are not UTF-8, unpaired UTF-16
// surrogates).
std::string path_text(const std::filesystem::path& path);
// The path that text names: its bytes on Linux; UTF-8 on Windows, where the
// WTF-8 form of a lone surrogate (what path_utf8 gives) stands for it.
std::filesystem::path path_from_utf8(std::string_view text);
// The path's own text, which path_from_utf8 turns back into the same path:
// its bytes on Linux, UTF-8 (WTF-8 where a lone surrogate is) on Windows.
std::string path_utf8(const std::filesystem::path& path);

}  // namespace tc
