/*
 * Splits the prefix off a Windows path and builds the other answers on that split. prefix_of
 * classifies and measures the prefix for narrow and wide text alike, and read_out uses its length
 * to tell the fixed top from the names it may rewrite. The parts of a prefix are views into the
 * caller's text, so that text must outlive them; the functions that return a path return a new
 * string.
 */
#include "platform/windows_path.h"

#include <vector>

namespace tc::platform {
namespace {

template <class Char>
using View = std::basic_string_view<Char>;

template <class Char>
bool any_sep(Char c) {
  return c == Char('\\') || c == Char('/');
}

template <class Char>
bool verbatim_sep(Char c) {
  return c == Char('\\');
}

template <class Char>
bool ascii_letter(Char c) {
  return (c >= Char('a') && c <= Char('z')) || (c >= Char('A') && c <= Char('Z'));
}

template <class Char>
bool drive_at(View<Char> p) {
  return p.size() >= 2 && ascii_letter(p[0]) && p[1] == Char(':');
}

// The text up to the next separator.
template <class Char, class IsSep>
View<Char> component(View<Char> p, IsSep is_sep) {
  std::size_t i = 0;
  while (i < p.size() && !is_sep(p[i])) ++i;
  return p.substr(0, i);
}

template <class Char>
bool is_dot(View<Char> name) {
  return name.size() == 1 && name[0] == Char('.');
}

template <class Char>
bool is_dot_dot(View<Char> name) {
  return name.size() == 2 && name[0] == Char('.') && name[1] == Char('.');
}

template <class Char>
bool unc_at(View<Char> p) {
  // Reads p[i] unchecked, so the size test has to come first in the condition below. For 'u' the
  // second comparison is with 'u' - 'a' + 'A', which is 'U'.
  auto is = [&](std::size_t i, char lower) { return p[i] == Char(lower) || p[i] == Char(lower - 'a' + 'A'); };
  return p.size() >= 4 && is(0, 'u') && is(1, 'n') && is(2, 'c') && verbatim_sep(p[3]);
}

template <class Char>
BasicWindowsPrefix<Char> prefix_of(View<Char> p) {
  using Kind = WindowsPrefixKind;
  BasicWindowsPrefix<Char> out;
  auto set = [&](Kind kind, std::size_t length, View<Char> first, View<Char> second = {}) {
    out.kind = kind;
    out.length = length;
    out.first = first;
    out.second = second;
    return out;
  };
  // This has to be tested before the branch for two leading separators, which would otherwise take
  // the same text as a device.
  if (p.size() >= 4 && verbatim_sep(p[0]) && verbatim_sep(p[1]) && p[2] == Char('?') && verbatim_sep(p[3])) {
    const View<Char> rest = p.substr(4);
    if (unc_at(rest)) {
      // The names start at 8: four characters of "\\?\" and four of "UNC\". In
      // "\\?\UNC\srv\data\x" the server ends at 8 + 3 = 11 and the share at 11 + 1 + 4 = 16, which
      // is the length.
      const View<Char> server = component(p.substr(8), verbatim_sep<Char>);
      const std::size_t after = 8 + server.size();
      if (after == p.size()) return set(Kind::VerbatimShare, after, server);
      const View<Char> share = component(p.substr(after + 1), verbatim_sep<Char>);
      return set(Kind::VerbatimShare, after + 1 + share.size(), server, share);
    }
    // The drive must end the text or be followed by "\": "\\?\C:x" is an object named "C:x", with
    // a prefix of 7 characters.
    if (drive_at(rest) && (rest.size() == 2 || verbatim_sep(rest[2])))
      return set(Kind::VerbatimDrive, 6, rest.substr(0, 1));
    const View<Char> name = component(rest, verbatim_sep<Char>);
    return set(Kind::Verbatim, 4 + name.size(), name);
  }
  if (p.size() >= 2 && any_sep(p[0]) && any_sep(p[1])) {
    if (p.size() >= 4 && (p[2] == Char('.') || p[2] == Char('?')) && any_sep(p[3])) {
      const View<Char> device = component(p.substr(4), any_sep<Char>);
      return set(Kind::Device, 4 + device.size(), device);
    }
    const View<Char> server = component(p.substr(2), any_sep<Char>);
    // A server with no separator after it, as in "\\srv", is no share, and the kind stays None
    // with length 0.
    if (2 + server.size() >= p.size()) return out;
    const View<Char> share = component(p.substr(3 + server.size()), any_sep<Char>);
    if (server.empty() || share.empty()) return out;
    return set(Kind::Share, 3 + server.size() + share.size(), server, share);
  }
  if (drive_at(p)) return set(Kind::Drive, 2, p.substr(0, 1));
  return out;
}

template <class Char>
std::basic_string<Char> read_out(View<Char> path) {
  const BasicWindowsPrefix<Char> prefix = prefix_of(path);
  if (!is_verbatim(prefix.kind)) return std::basic_string<Char>(path);
  const View<Char> body = path.substr(prefix.length);
  std::basic_string<Char> out(path.substr(0, prefix.length));
  if (body.empty()) return out;
  std::vector<View<Char>> kept;
  View<Char> last;
  // Each round starts just past a separator. After a final separator start equals the size, so one
  // more round runs and leaves `last` empty, which is how that separator is noticed.
  for (std::size_t start = 1; start <= body.size();) {
    last = component(body.substr(start), verbatim_sep<Char>);
    start += last.size() + 1;
    if (is_dot_dot(last)) {
      // With nothing kept the path is at its top, and the ".." is dropped.
      if (!kept.empty()) kept.pop_back();
    } else if (!last.empty() && !is_dot(last)) {
      kept.push_back(last);
    }
  }
  for (const View<Char> name : kept) {
    out += Char('\\');
    out += name;
  }
  // A path that ends in "." or ".." names a folder, so it gets a final separator as well:
  // "\\?\C:\a\b\.." keeps only "a" and becomes "\\?\C:\a\".
  if (last.empty() || is_dot(last) || is_dot_dot(last)) out += Char('\\');
  return out;
}

}  // namespace

WindowsPrefix windows_prefix(std::string_view path) { return prefix_of(path); }
BasicWindowsPrefix<wchar_t> windows_prefix(std::wstring_view path) { return prefix_of(path); }

bool is_verbatim(WindowsPrefixKind kind) {
  return kind == WindowsPrefixKind::Verbatim || kind == WindowsPrefixKind::VerbatimDrive ||
         kind == WindowsPrefixKind::VerbatimShare;
}

bool is_verbatim(std::string_view path) { return is_verbatim(windows_prefix(path).kind); }

bool is_verbatim_top(std::string_view path) {
  const WindowsPrefix prefix = windows_prefix(path);
  // A search that starts at the end of the text finds nothing, so a bare prefix counts as the top
  // too.
  return is_verbatim(prefix.kind) && path.find_first_not_of('\\', prefix.length) == std::string_view::npos;
}

std::string without_verbatim_prefix(std::string_view path) {
  switch (windows_prefix(path).kind) {
    case WindowsPrefixKind::VerbatimShare: {
      std::string out = "\\\\";
      // This kind is given only when "\\?\UNC\" is there in full, so there are at least 8
      // characters to drop: "\\?\UNC\srv\data" becomes "\\srv\data".
      out += path.substr(8);
      return out;
    }
    case WindowsPrefixKind::Verbatim:
    case WindowsPrefixKind::VerbatimDrive:
      return std::string(path.substr(4));
    default:
      return std::string(path);
  }
}

std::string verbatim_read_out(std::string_view path) { return read_out(path); }
std::wstring verbatim_read_out(std::wstring_view path) { return read_out(path); }

}  // namespace tc::platform
