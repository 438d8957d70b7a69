// Gitignore-style rules: the patterns of one ignore file, matched against
// paths below the folder that holds the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tc::workspace {

enum class IgnoreMatch { None, Ignore, Whitelist };

class IgnoreRules {
 public:
  // One pattern a line; blank lines and "#" comments skip; a pattern that
  // cannot be parsed (an unclosed "[") never matches.
  static IgnoreRules parse(std::string_view text);

  bool empty() const { return patterns_.empty(); }
  // `relative`: the "/"-separated path below the rules' folder, no leading "/".
  // The last pattern that matches decides.
  IgnoreMatch match(std::string_view relative, bool is_dir) const;

 private:
  struct Token {
    enum Kind { Literal, AnyChar, Star, DoubleStarSlash, RestAny, Class } kind;
    char c = 0;
    bool negated = false;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;
  };
  struct Pattern {
    bool whitelist = false;
    bool dir_only = false;
    bool basename_only = false;  // no "/" inside: matched against the final name
    enum Shape { Exact, Suffix, General } shape = General;
    std::string literal;  // Exact: the name; Suffix: the text after "*"
    std::vector<Token> tokens;
  };
  static std::optional<Pattern> compile(std::string_view line);
  // false for a pattern that can never match (a trailing "\", an unclosed "[").
  static bool tokenize(std::string_view text, std::vector<Token>& tokens);
  static void choose_shape(Pattern& p);
  static bool glob(const Token* p, const Token* pe, const char* s, const char* se);
  static bool class_matches(const Token& t, unsigned char c);

  std::vector<Pattern> patterns_;
};

// Git's global excludes file: core.excludesFile of ~/.gitconfig, else of
// $XDG_CONFIG_HOME/git/config, else $XDG_CONFIG_HOME/git/ignore (or
// ~/.config/git/ignore). On Windows %USERPROFILE% stands in for an unset HOME.
std::optional<std::filesystem::path> git_global_excludes_path();

}  // namespace tc::workspace
