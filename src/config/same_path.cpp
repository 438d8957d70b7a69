// Path sameness by components, for the workspace list. Purely textual: two
// spellings of one folder ("a/b/" and "a//b") are the same, while links and
// ".." are not resolved.
#include <cctype>
#include <string>
#include <vector>

#include "config/config.h"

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

// The text up to the next separator, and the rest after it.
std::pair<std::string_view, std::string_view> next_component(std::string_view p, bool verbatim) {
  for (std::size_t i = 0; i < p.size(); ++i)
    if (verbatim ? verbatim_sep(p[i]) : win_sep(p[i])) return {p.substr(0, i), p.substr(i + 1)};
  return {p, {}};
}

bool drive_at(std::string_view p) {
  return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
}
char upper(char ch) { return static_cast<char>(std::toupper(static_cast<unsigned char>(ch))); }

struct WinPrefix {
  std::string key;  // kind and parts; drive letters upper-cased
  std::size_t length = 0;
  bool verbatim = false;
  bool implicit_root = false;
};

WinPrefix windows_prefix(std::string_view p) {
  // The first bytes are matched with "/" read as "\".
  std::string head(p.substr(0, 8));
  for (char& ch : head)
    if (ch == '/') ch = '\\';
  auto has = [&](std::size_t at, std::string_view lit) {
    return head.size() >= at + lit.size() && std::string_view(head).substr(at, lit.size()) == lit;
  };
  WinPrefix out;
  auto with_parts = [](std::string_view kind, std::string_view a, std::string_view b) {
    std::string k(kind);
    k += '\0';
    k += a;
    k += '\0';
    k += b;
    return k;
  };
  if (has(0, "\\\\")) {
    if (has(2, "?\\") && p.substr(0, 4).find('/') == std::string_view::npos) {
      out.verbatim = true;
      out.implicit_root = true;
      if (has(4, "UNC\\")) {
        auto [server, rest] = next_component(p.substr(8), true);
        auto [share, unused] = next_component(rest, true);
        out.key = with_parts("vunc", server, share);
        out.length = 8 + server.size() + (share.empty() ? 0 : share.size() + 1);
        return out;
      }
      std::string_view rest = p.substr(4);
      if (drive_at(rest) && (rest.size() == 2 || verbatim_sep(rest[2]))) {
        out.key = with_parts("vdisk", std::string(1, upper(rest[0])), "");
        out.length = 6;
        return out;
      }
      auto [name, unused] = next_component(rest, true);
      out.key = with_parts("verbatim", name, "");
      out.length = 4 + name.size();
      return out;
    }
    if (has(2, ".\\")) {
      auto [device, unused] = next_component(p.substr(4), false);
      out.key = with_parts("device", device, "");
      out.length = 4 + device.size();
      out.implicit_root = true;
      return out;
    }
    auto [server, rest] = next_component(p.substr(2), false);
    auto [share, unused] = next_component(rest, false);
    if (!server.empty() && !share.empty()) {
      out.key = with_parts("unc", server, share);
      out.length = 2 + server.size() + 1 + share.size();
      out.implicit_root = true;
    }
    return out;
  }
  if (drive_at(p)) {
    out.key = with_parts("disk", std::string(1, upper(p[0])), "");
    out.length = 2;
  }
  return out;
}

Components windows_components(std::string_view p) {
  Components c;
  WinPrefix prefix = windows_prefix(p);
  c.prefix = prefix.key;
  std::string_view body = p.substr(prefix.length);
  bool physical_root = !body.empty() && (prefix.verbatim ? verbatim_sep(body[0]) : win_sep(body[0]));
  c.root = physical_root || (prefix.implicit_root && !prefix.verbatim);
  bool any_root = physical_root || prefix.implicit_root;
  if (prefix.verbatim) {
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
