// Path sameness by components, for the workspace list. Purely textual: two
// spellings of one folder ("a/b/" and "a//b") are the same, while links and
// ".." are not resolved.
#include <cctype>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/windows_path.h"

namespace tc::config {
namespace {

struct Components {
  std::string prefix;  // a normalised form of the Windows prefix; empty when none
  bool root = false;
  std::vector<std::string_view> names;
  bool operator==(const Components&) const = default;
};

template <typename IsSep>
void split_names(std::string_view body, IsSep is_sep, bool keep_dots, bool leading_dot, Components& out) {
  std::size_t i = 0;
  bool first = true;
  while (i <= body.size()) {
    std::size_t j = i;
    while (j < body.size() && !is_sep(body[j])) ++j;
    std::string_view name = body.substr(i, j - i);
    if (!name.empty() && (name != "." || keep_dots || (first && leading_dot))) out.names.push_back(name);
    first = false;
    i = j + 1;
  }
}

Components posix_components(std::string_view p) {
  Components c;
  c.root = !p.empty() && p[0] == '/';
  split_names(p, [](char ch) { return ch == '/'; }, false, !c.root, c);
  return c;
}

bool win_sep(char ch) { return ch == '\\' || ch == '/'; }
bool verbatim_sep(char ch) { return ch == '\\'; }

Components windows_components(std::string_view p) {
  using Kind = platform::WindowsPrefixKind;
  Components c;
  const platform::WindowsPrefix prefix = platform::windows_prefix(p);
  const bool verbatim = platform::is_verbatim(prefix.kind);
  const bool implicit_root = prefix.kind != Kind::None && prefix.kind != Kind::Drive;
  if (prefix.kind != Kind::None) {
    // The kind and its parts; drive letters in one case.
    c.prefix = static_cast<char>('0' + static_cast<int>(prefix.kind));
    c.prefix += '\0';
    c.prefix += prefix.first;
    c.prefix += '\0';
    c.prefix += prefix.second;
    if (prefix.kind == Kind::Drive || prefix.kind == Kind::VerbatimDrive)
      c.prefix[2] = static_cast<char>(std::toupper(static_cast<unsigned char>(c.prefix[2])));
  }
  std::string_view body = p.substr(prefix.length);
  bool physical_root = !body.empty() && (verbatim ? verbatim_sep(body[0]) : win_sep(body[0]));
  c.root = physical_root || (implicit_root && !verbatim);
  bool any_root = physical_root || implicit_root;
  if (verbatim) {
    split_names(body, verbatim_sep, true, true, c);
  } else {
    split_names(body, win_sep, false, !any_root, c);
  }
  return c;
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) { return posix_components(a) == posix_components(b); }

bool same_windows_path(std::string_view a, std::string_view b) {
  return windows_components(a) == windows_components(b);
}

}  // namespace tc::config
