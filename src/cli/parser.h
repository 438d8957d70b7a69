// A small table-driven command-line parser: long options, positionals,
// nested subcommands, generated help and usage, strict integer values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tc::cli {

enum class ValueType { Text, Path, Int64, UInt64 };

struct ArgSpec {
  std::string id;          // the field it fills
  std::string long_name;   // without "--"; empty for a positional argument
  std::string value_name;  // empty for a flag
  ValueType type = ValueType::Text;
  bool required = false;
  bool repeatable = false;
  std::optional<std::string> default_value;  // filled in before conversion

  bool is_positional() const { return long_name.empty(); }
  bool is_flag() const { return !is_positional() && value_name.empty(); }
};

struct CommandSpec {
  std::string name;
  std::vector<std::string> aliases;  // visible: help shows them beside the name
  std::string about;
  std::vector<ArgSpec> args;  // options in help order; positionals in position order
  std::vector<CommandSpec> subcommands;  // when not empty, one of them is required
  std::optional<std::string> version;    // gives the command -V/--version
};

// What the parser matched: values by argument id (flags hold "true" or
// "false", defaults are filled in), and the chosen subcommand, if any.
struct Matches {
  std::string name;  // the subcommand's own name, also when an alias was typed
  std::map<std::string, std::vector<std::string>> values;
  std::vector<Matches> subcommand;  // empty or exactly one

  const Matches* sub() const { return subcommand.empty() ? nullptr : &subcommand.front(); }
  const std::vector<std::string>* find(const std::string& id) const {
    auto it = values.find(id);
    return it == values.end() ? nullptr : &it->second;
  }
};

enum class CliErrorKind {
  DisplayHelp,
  DisplayVersion,
  DisplayHelpOnMissingSubcommand,
  MissingSubcommand,
  InvalidSubcommand,
  UnknownArgument,
  MissingRequiredArgument,
  NoValue,
  InvalidValue,
  TooManyValues,
  ArgumentConflict,
  InvalidUtf8,
};

// A finished outcome other than a parsed command line: the text to print,
// where, and the exit status.
struct CliExit {
  CliErrorKind kind;
  int status = 2;
  bool to_stdout = false;
  std::string text;
};

// Matches `args` (args[0] is the program's path) against `root`.
std::variant<Matches, CliExit> match_command_line(const CommandSpec& root,
                                                  const std::vector<std::string>& args);

// The name usage lines show: the file name of the program's path.
std::string program_name(const std::vector<std::string>& args, std::string_view fallback);

// "{path} [OPTIONS] --required <REQUIRED> <POSITIONAL> <COMMAND>", without "Usage: ".
std::string render_usage(const CommandSpec& spec, const std::string& path);
std::string render_help(const CommandSpec& spec, const std::string& path);
// "error: {message}", an optional tip, the usage line and the hint to ask for help.
std::string render_error(const std::string& message, const std::optional<std::string>& tip,
                         const std::string& usage);

// Decimal only: an optional sign ("+" or "-") for signed, an optional "+" for unsigned.
// On failure the text is the reason shown to the user.
std::variant<std::int64_t, std::string> parse_i64(std::string_view text);
std::variant<std::uint64_t, std::string> parse_u64(std::string_view text);

// Jaro similarity in [0, 1], for "did you mean" suggestions.
double jaro_similarity(std::string_view a, std::string_view b);
// The candidate most similar to `word` above 0.7, if any.
std::optional<std::string> closest_name(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace tc::cli
