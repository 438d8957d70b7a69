// Ignore files in git's pattern language, read by hand: the tree walk
// (tree.cpp) holds the rules of each folder's ignore files and asks them
// about every entry below, so matching must be cheap and must agree with git
// on what real ignore files say.
//
// A line compiles once into a pattern: its marks come off ("!" whitelists,
// a trailing "/" means folders only, a "/" anywhere but at the end anchors it
// to the rules' folder, else it is matched against the final name), and the
// rest becomes tokens. `*`, `?` and a bracket class never cross a "/"; "**/"
// stands for any number of whole components, a trailing "/**" for everything
// below. Most lines are a plain name or "*.ext": those are compared as text,
// the rest by a backtracking glob over the tokens. A match asks the patterns
// from the last one back, and the first that matches decides, as in git.
// A broken pattern (a trailing "\", an unclosed "[", an unknown
// "[:class:]") matches nothing, as in git.
//
// git_global_excludes_path reads only the one setting it needs from git's
// configuration files, without running git.
#include "workspace/ignore.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/env.h"
#include "common/text.h"
#include "common/unicode.h"
#include "platform/host.h"

namespace tc::workspace {
namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The last `excludesfile` of the [core] section of one git configuration file.
std::optional<std::string> excludes_file_in(const std::filesystem::path& config) {
  std::ifstream in(config);
  if (!in) return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = trim_ascii(line);
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    if (l[0] == '[') {
      auto close = l.find(']');
      in_core = close != std::string_view::npos && ascii_lower(trim_ascii(l.substr(1, close - 1))) == "core";
      continue;
    }
    if (!in_core) continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    if (ascii_lower(trim_ascii(l.substr(0, eq))) != "excludesfile") continue;
    std::string_view value = trim_ascii(l.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    found = std::string(value);
  }
  return found;
}

// The members of a POSIX class as byte ranges (ASCII, as in the C locale);
// false for a name that is none, which makes the whole pattern match nothing.
bool add_posix_class(std::vector<std::pair<unsigned char, unsigned char>>& ranges, std::string_view name) {
  using R = std::pair<unsigned char, unsigned char>;
  const R digit{'0', '9'}, upper{'A', 'Z'}, lower{'a', 'z'};
  std::vector<R> add;
  if (name == "alnum") add = {digit, upper, lower};
  else if (name == "alpha") add = {upper, lower};
  else if (name == "blank") add = {{' ', ' '}, {'\t', '\t'}};
  else if (name == "cntrl") add = {{0, 31}, {127, 127}};
  else if (name == "digit") add = {digit};
  else if (name == "graph") add = {{33, 126}};
  else if (name == "lower") add = {lower};
  else if (name == "print") add = {{32, 126}};
  else if (name == "punct") add = {{33, 47}, {58, 64}, {91, 96}, {123, 126}};
  else if (name == "space") add = {{'\t', '\r'}, {' ', ' '}};
  else if (name == "upper") add = {upper};
  else if (name == "xdigit") add = {digit, {'A', 'F'}, {'a', 'f'}};
  else return false;
  ranges.insert(ranges.end(), add.begin(), add.end());
  return true;
}

// A line without its trailing spaces: they go from the first one after the
// last other character (an escaped space counts as other); a trailing tab
// stays, as in git.
std::string_view without_trailing_spaces(std::string_view line) {
  std::size_t keep = line.size();
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (keep == line.size()) keep = i;
      continue;
    }
    if (line[i] == '\\' && ++i == line.size()) break;
    keep = line.size();
  }
  return line.substr(0, keep);
}

// The bracket class that opens at `text[open]` ("[a-z]", "[!0-9]",
// "[[:alpha:]_]"): its members into `ranges`, and the index just past its
// "]"; nothing for a class that is never closed or names no POSIX class,
// which makes the whole pattern match nothing.
std::optional<std::size_t> parse_bracket_class(std::string_view text, std::size_t open, bool& negated,
                                               std::vector<std::pair<unsigned char, unsigned char>>& ranges) {
  const std::size_t n = text.size();
  std::size_t k = open + 1;
  if (k < n && (text[k] == '!' || text[k] == '^')) {
    negated = true;
    ++k;
  }
  bool first = true;
  while (k < n) {
    unsigned char lo = static_cast<unsigned char>(text[k]);
    if (lo == ']' && !first) return k + 1;
    first = false;
    if (lo == '[' && k + 1 < n && text[k + 1] == ':') {
      // "[:name:]"; without a closing ":]" the "[" is a plain member.
      auto close = text.find(']', k + 2);
      if (close == std::string_view::npos) return std::nullopt;
      if (close >= k + 3 && text[close - 1] == ':') {
        if (!add_posix_class(ranges, text.substr(k + 2, close - k - 3))) return std::nullopt;
        k = close + 1;
        continue;
      }
    }
    if (lo == '\\' && k + 1 < n) lo = static_cast<unsigned char>(text[++k]);
    ++k;
    unsigned char hi = lo;
    if (k + 1 < n && text[k] == '-' && text[k + 1] != ']') {
      hi = static_cast<unsigned char>(text[k + 1]);
      if (hi == '\\' && k + 2 < n) {
        hi = static_cast<unsigned char>(text[k + 2]);
        ++k;
      }
      k += 2;
    }
    ranges.emplace_back(lo, hi);
  }
  return std::nullopt;
}

}  // namespace

// A line becomes a pattern in three steps: its marks come off (comment,
// trailing spaces, "!", trailing "/", leading "/"), the rest is cut into
// tokens, and a pattern that is a plain name or "*.ext" is marked to be
// compared without the glob.
std::optional<IgnoreRules::Pattern> IgnoreRules::compile(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line[0] == '#') return std::nullopt;
  line = without_trailing_spaces(line);
  Pattern p;
  if (!line.empty() && line[0] == '!') {
    p.whitelist = true;
    line.remove_prefix(1);
  }
  while (!line.empty() && line.back() == '/') {
    p.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return std::nullopt;
  p.basename_only = line.find('/') == std::string_view::npos;
  if (line[0] == '/') line.remove_prefix(1);
  if (line.empty() || !tokenize(line, p.tokens)) return std::nullopt;
  if (p.basename_only) choose_shape(p);
  return p;
}

bool IgnoreRules::tokenize(std::string_view text, std::vector<Token>& tokens) {
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    char c = text[i];
    if (c == '\\') {
      if (i + 1 >= n) return false;
      tokens.push_back({Token::Literal, text[i + 1]});
      i += 2;
    } else if (c == '*') {
      std::size_t j = i;
      while (j < n && text[j] == '*') ++j;
      bool whole_component = j - i >= 2 && (i == 0 || text[i - 1] == '/') && (j == n || text[j] == '/');
      if (whole_component && j == n) {
        tokens.push_back({Token::RestAny});
      } else if (whole_component) {
        tokens.push_back({Token::DoubleStarSlash});
        ++j;  // the "/" after "**" belongs to it
      } else {
        tokens.push_back({Token::Star});
      }
      i = j;
    } else if (c == '?') {
      tokens.push_back({Token::AnyChar});
      ++i;
    } else if (c == '[') {
      Token t{Token::Class};
      auto next = parse_bracket_class(text, i, t.negated, t.ranges);
      if (!next) return false;
      tokens.push_back(std::move(t));
      i = *next;
    } else {
      tokens.push_back({Token::Literal, c});
      ++i;
    }
  }
  return true;
}

// Most patterns are a plain name or "*.ext": compare those directly.
void IgnoreRules::choose_shape(Pattern& p) {
  auto literal_from = [&](std::size_t first) {
    std::string s;
    for (std::size_t k = first; k < p.tokens.size(); ++k) {
      if (p.tokens[k].kind != Token::Literal) return false;
      s.push_back(p.tokens[k].c);
    }
    p.literal = std::move(s);
    return true;
  };
  if (literal_from(0)) {
    p.shape = Pattern::Exact;
  } else if (!p.tokens.empty() && p.tokens[0].kind == Token::Star && literal_from(1)) {
    p.shape = Pattern::Suffix;
  }
}

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules rules;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto p = compile(text.substr(start, end - start))) rules.patterns_.push_back(std::move(*p));
    start = end + 1;
  }
  return rules;
}

bool IgnoreRules::class_matches(const Token& t, unsigned char c) {
  bool in = false;
  for (auto [lo, hi] : t.ranges)
    if (c >= lo && c <= hi) {
      in = true;
      break;
    }
  return in != t.negated;
}

bool IgnoreRules::glob(const Token* p, const Token* pe, const char* s, const char* se) {
  while (p != pe) {
    switch (p->kind) {
      case Token::Literal:
        if (s == se || *s != p->c) return false;
        ++s;
        break;
      case Token::AnyChar:
        if (s == se || *s == '/') return false;
        ++s;
        break;
      case Token::Class:
        if (s == se || *s == '/' || !class_matches(*p, static_cast<unsigned char>(*s))) return false;
        ++s;
        break;
      case Token::Star: {
        ++p;
        if (p == pe) return std::memchr(s, '/', static_cast<std::size_t>(se - s)) == nullptr;
        for (;;) {
          if ((p->kind != Token::Literal || (s != se && *s == p->c)) && glob(p, pe, s, se)) return true;
          if (s == se || *s == '/') return false;
          ++s;
        }
      }
      case Token::DoubleStarSlash: {
        ++p;
        for (;;) {
          if (glob(p, pe, s, se)) return true;
          auto slash = static_cast<const char*>(std::memchr(s, '/', static_cast<std::size_t>(se - s)));
          if (!slash) return false;
          s = slash + 1;
        }
      }
      case Token::RestAny:
        return true;
    }
    ++p;
  }
  return s == se;
}

IgnoreMatch IgnoreRules::match(std::string_view relative, bool is_dir) const {
  auto slash = relative.rfind('/');
  std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    const Pattern& p = *it;
    if (p.dir_only && !is_dir) continue;
    std::string_view subject = p.basename_only ? name : relative;
    bool hit = false;
    switch (p.shape) {
      case Pattern::Exact:
        hit = subject == p.literal;
        break;
      case Pattern::Suffix:
        hit = subject.ends_with(p.literal) && subject.find('/') == std::string_view::npos;
        break;
      case Pattern::General:
        hit = glob(p.tokens.data(), p.tokens.data() + p.tokens.size(), subject.data(), subject.data() + subject.size());
        break;
    }
    if (hit) return p.whitelist ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

std::optional<std::filesystem::path> git_global_excludes_path() {
  std::optional<std::string> home_env = env_value("HOME");
  // Git for Windows takes the profile when HOME is not set.
  if (!home_env && platform::platform_name() == "windows") home_env = env_value("USERPROFILE");
  const std::string home = home_env.value_or("");
  const std::string xdg_env = env_value("XDG_CONFIG_HOME").value_or("");
  std::filesystem::path xdg = !xdg_env.empty() ? path_from_utf8(xdg_env)
                              : home.empty()   ? std::filesystem::path()
                                               : path_from_utf8(home) / ".config";
  std::optional<std::string> value;
  if (!home.empty()) value = excludes_file_in(path_from_utf8(home) / ".gitconfig");
  if (!value && !xdg.empty()) value = excludes_file_in(xdg / "git" / "config");
  if (value) {
    if (value->starts_with("~/") && !home.empty()) return path_from_utf8(home) / path_from_utf8(value->substr(2));
    return path_from_utf8(*value);
  }
  if (xdg.empty()) return std::nullopt;
  return xdg / "git" / "ignore";
}

}  // namespace tc::workspace
