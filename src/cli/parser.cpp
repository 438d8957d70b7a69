/*
 * Matches command line words against a CommandSpec tree and renders usage, help and error texts.
 * Matcher walks the words once; each subcommand adds a Level and a nested Matches, so both chains
 * grow in step and options bind to the innermost command. Flags and defaults are filled in after
 * the walk, and then a missing subcommand or missing required arguments are reported. The first
 * fault ends the walk with a CliExit that carries the usage of the current level. The number
 * parsers also serve the later conversion to typed values.
 */
#include "cli/parser.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "common/utf8.h"

namespace tc::cli {
namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// The `help` subcommand every command with subcommands gets.
const CommandSpec& help_command_spec() {
  // Built once and kept for the life of the program, so a Level can hold a pointer to it.
  static const CommandSpec spec = [] {
    CommandSpec s;
    s.name = "help";
    s.about = std::string(kHelpAbout);
    s.args.push_back(ArgSpec{.id = "command", .value_name = "COMMAND", .repeatable = true});
    return s;
  }();
  return spec;
}

// A lone "-" counts as a value. Negative numbers count as options, so `--task-id -5` is refused
// for lack of a value while `--task-id=-5` is accepted.
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

// Gives `<PATH>` for a required positional, `[COMMAND]...` for an optional repeatable one, and
// `--label <LABEL>` for an option with a value.
std::string option_display(const ArgSpec& a) {
  if (a.is_positional()) {
    std::string s = (a.required ? "<" : "[") + a.value_name + (a.required ? ">" : "]");
    return a.repeatable ? s + "..." : s;
  }
  std::string s = "--" + a.long_name;
  if (!a.is_flag()) s += " <" + a.value_name + ">";
  return s;
}

// Matches the name or an alias exactly. The result points into the spec tree. The built-in "help"
// isn't stored there, so callers have to test for it first.
const CommandSpec* find_subcommand(const CommandSpec& spec, std::string_view word) {
  for (const auto& sub : spec.subcommands) {
    if (sub.name == word) return &sub;
    if (std::find(sub.aliases.begin(), sub.aliases.end(), word) != sub.aliases.end()) return &sub;
  }
  return nullptr;
}

// Used for suggestions and for the list in the missing-subcommand error, hence the aliases and the
// built-in "help".
std::vector<std::string> subcommand_names(const CommandSpec& spec) {
  std::vector<std::string> names;
  for (const auto& sub : spec.subcommands) {
    names.push_back(sub.name);
    names.insert(names.end(), sub.aliases.begin(), sub.aliases.end());
  }
  names.push_back("help");
  return names;
}

// Returns the error text, or nullopt if the value is acceptable. Types other than the two integer
// ones pass without a check.
std::optional<std::string> check_value(const ArgSpec& a, const std::string& value) {
  std::string reason;
  if (a.type == ValueType::Int64) {
    auto r = parse_i64(value);
    if (auto* e = std::get_if<std::string>(&r)) reason = *e;
  } else if (a.type == ValueType::UInt64) {
    auto r = parse_u64(value);
    if (auto* e = std::get_if<std::string>(&r)) reason = *e;
  }
  if (reason.empty()) return std::nullopt;
  return "invalid value '" + value + "' for '" + option_display(a) + "': " + reason;
}

// Meant for a single run, since levels_ is not reset. It refers to the arguments and the spec tree
// without copying them, so both must outlive it.
class Matcher {
 public:
  Matcher(const CommandSpec& root, const std::vector<std::string>& args)
      : args_(args), program_(program_name(args, root.name)) {
    levels_.push_back(Level{&root, program_});
  }

  std::variant<Matches, CliExit> run() {
    Matches root_matches;
    root_matches.name = levels_.front().spec->name;
    // Points to the innermost Matches. It stays valid because each Matches receives at most one
    // child, after which current moves on to that child and the parent's vector no longer grows.
    Matches* current = &root_matches;

    // Word 0 is the program name.
    for (std::size_t i = 1; i < args_.size(); ++i) {
      const std::string& arg = args_[i];
      Level& level = levels_.back();
      const CommandSpec& spec = *level.spec;
      // Comes before anything else because the word may be quoted in an error text.
      if (!is_valid_utf8(arg))
        return error(CliErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments");
      // Lets the end of the run tell a bare command from one that was given options but no
      // subcommand.
      ++level.consumed;

      if (!level.options_ended) {
        if (arg == "--") {
          // From here on words of this level are taken as positionals even if they start with a
          // dash.
          level.options_ended = true;
          continue;
        }
        // Returns at once, before required arguments are checked, so `emit --help` works without
        // `--task-id`. A fault earlier on the line still wins.
        if (arg == "--help" || arg == "-h") return help_exit(spec, level.path, true);
        if (spec.version && (arg == "--version" || arg == "-V")) {
          return CliExit{CliErrorKind::DisplayVersion, 0, true, spec.name + " " + *spec.version + "\n"};
        }
        if (arg.starts_with("--")) {
          // May advance i past the option's value.
          if (auto exit = take_long_option(spec, *current, i)) return *exit;
          continue;
        }
        // No other short options exist, so anything with a single dash ends here.
        if (looks_like_option(arg)) return unexpected(arg, std::nullopt);
      }

      // A command with subcommands takes no positionals, which is why a word after "--" has no
      // place here.
      if (!spec.subcommands.empty()) {
        if (level.options_ended) return unexpected(arg, std::nullopt);
        if (arg == "help") return help_walk(spec, level.path, i + 1);
        const CommandSpec* sub = find_subcommand(spec, arg);
        if (!sub) {
          auto tip = closest_name(arg, subcommand_names(spec));
          return error(CliErrorKind::InvalidSubcommand, "unrecognized subcommand '" + arg + "'",
                       tip ? std::optional("a similar subcommand exists: '" + *tip + "'") : std::nullopt);
        }
        current->subcommand.push_back(Matches{.name = sub->name});
        current = &current->subcommand.back();
        // The new path is built from level.path before push_back can move the vector. The
        // reference level may dangle afterwards, so nothing below may use it in this round.
        levels_.push_back(Level{sub, level.path + " " + sub->name});
        continue;
      }

      // A positional argument.
      const ArgSpec* slot = nullptr;
      // Counts positionals only, skipping options in the same list. For `read ws a.txt`, "ws"
      // meets index 0 and goes to workspace, "a.txt" meets index 1 and goes to path; a third word
      // finds no slot.
      std::size_t seen = 0;
      for (const auto& a : spec.args) {
        if (!a.is_positional()) continue;
        if (seen++ == level.next_positional) {
          slot = &a;
          break;
        }
      }
      if (!slot) return unexpected(arg, std::nullopt);
      // A repeatable positional keeps its slot and so takes all the words that follow.
      if (!slot->repeatable) ++level.next_positional;
      if (auto bad = check_value(*slot, arg)) return error(CliErrorKind::InvalidValue, *bad);
      current->values[slot->id].push_back(arg);
    }

    // Every level on the chain gets its flags and defaults.
    Matches* m = &root_matches;
    // Has to wait until the walk is over: take_long_option treats a stored value as a repeated
    // option, so an early "false" for json would make the first `--json` fail.
    for (std::size_t depth = 0; depth < levels_.size(); ++depth) {
      for (const auto& a : levels_[depth].spec->args) {
        if (m->values.contains(a.id)) continue;
        if (a.is_flag()) m->values[a.id] = {"false"};
        else if (a.default_value) m->values[a.id] = {*a.default_value};
      }
      // After the loop m is the Matches of the deepest command, which the required check below
      // reads.
      if (depth + 1 < levels_.size()) m = &m->subcommand.front();
    }

    const Level& last = levels_.back();
    const CommandSpec& spec = *last.spec;
    if (!spec.subcommands.empty()) {
      // A bare `workspace` prints its help, while `--config x` alone has consumed two words and
      // gets the error with the list of subcommands.
      if (last.consumed == 0) {
        CliExit exit = help_exit(spec, last.path, false);
        // Changes the kind alone; the exit status stays 2 and the text still goes to standard
        // error.
        exit.kind = CliErrorKind::DisplayHelpOnMissingSubcommand;
        return exit;
      }
      std::string list;
      for (const auto& name : subcommand_names(spec)) list += (list.empty() ? "" : ", ") + name;
      return error(CliErrorKind::MissingSubcommand,
                   "'" + last.path + "' requires a subcommand but one was not provided\n  [subcommands: " +
                       list + "]");
    }
    // Gathers every missing argument into one error. The deepest command alone is examined, so
    // required arguments belong on commands without subcommands.
    std::string missing;
    for (const auto& a : spec.args)
      if (a.required && !m->values.contains(a.id)) missing += "\n  " + option_display(a);
    if (!missing.empty())
      return error(CliErrorKind::MissingRequiredArgument,
                   "the following required arguments were not provided:" + missing);
    return root_matches;
  }

 private:
  // One command on the chain from the root down. The path uses main names, so `workspace add`
  // appears in messages as `workspace set`.
  struct Level {
    const CommandSpec* spec;
    std::string path;
    std::size_t consumed = 0;
    // Index among the positionals, not among all args.
    std::size_t next_positional = 0;
    bool options_ended = false;
  };

  // Returns nullopt on success and the exit on failure. i is a reference because a value in the
  // next word is consumed here.
  std::optional<CliExit> take_long_option(const CommandSpec& spec, Matches& current, std::size_t& i) {
    const std::string& arg = args_[i];
    std::size_t eq = arg.find('=');
    // Splits at the first "=", so `--label=a=b` has it at index 7, giving the five-letter name
    // "label" and the value "a=b".
    std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = arg.substr(eq + 1);

    const ArgSpec* opt = nullptr;
    for (const auto& a : spec.args)
      if (!a.is_positional() && a.long_name == name) opt = &a;
    if (!opt) return unknown_long_option(spec, name);
    // Options that aren't repeatable are refused the second time, instead of letting the last one
    // win.
    if (!opt->repeatable && current.values.contains(opt->id))
      return error(CliErrorKind::ArgumentConflict,
                   "the argument '" + option_display(*opt) + "' cannot be used multiple times");
    // A flag takes no value, so even `--json=true` is an error.
    if (opt->is_flag()) {
      if (inline_value)
        return error(CliErrorKind::TooManyValues, "unexpected value '" + *inline_value + "' for '" +
                                                      option_display(*opt) + "' found; no more were expected");
      current.values[opt->id] = {"true"};
      return std::nullopt;
    }
    std::string value;
    // The joined form accepts an empty value or one that starts with a dash; the form with a
    // separate word refuses the latter.
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args_.size() && !looks_like_option(args_[i + 1])) {
      value = args_[++i];
      // The main loop skips this word, so it needs its own check.
      if (!is_valid_utf8(value))
        return error(CliErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments");
      ++levels_.back().consumed;
    } else {
      return error(CliErrorKind::NoValue,
                   "a value is required for '" + option_display(*opt) + "' but none was supplied");
    }
    if (auto bad = check_value(*opt, value)) return error(CliErrorKind::InvalidValue, *bad);
    current.values[opt->id].push_back(std::move(value));
    return std::nullopt;
  }

  // First looks for the name in the enclosing commands, since a misplaced option deserves a better
  // tip than a similar name. The loop stops short of the current level, which has already been
  // searched.
  CliExit unknown_long_option(const CommandSpec& spec, const std::string& name) const {
    // An option of an enclosing command written after the subcommand.
    for (std::size_t depth = 0; depth + 1 < levels_.size(); ++depth) {
      const CommandSpec& outer = *levels_[depth].spec;
      bool known = outer.version && name == "version";
      for (const auto& a : outer.args) known = known || (!a.is_positional() && a.long_name == name);
      if (known)
        return unexpected("--" + name, "'--" + name + "' belongs to '" + levels_[depth].path +
                                           "': give it before the subcommand");
    }
    // Names are compared without the dashes, which would make every pair look alike.
    std::vector<std::string> candidates{"help"};
    if (spec.version) candidates.push_back("version");
    for (const auto& a : spec.args)
      if (!a.is_positional()) candidates.push_back(a.long_name);
    auto tip = closest_name(name, candidates);
    return unexpected("--" + name,
                      tip ? std::optional("a similar argument exists: '--" + *tip + "'") : std::nullopt);
  }

  // `help [COMMAND]...`: the names after it pick the command whose help is shown.
  CliExit help_walk(const CommandSpec& from, const std::string& from_path, std::size_t start) {
    const CommandSpec* spec = &from;
    // Copied because from_path refers into levels_, which the push_back calls below may move.
    std::string path = from_path;
    std::string help_path = from_path + " help";
    for (std::size_t i = start; i < args_.size(); ++i) {
      const std::string& word = args_[i];
      if (!is_valid_utf8(word))
        return error(CliErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments");
      if (word == "--help" || word == "-h") return help_exit(help_command_spec(), help_path, true);
      if (looks_like_option(word)) {
        // error() takes its usage line from the last level, so pushing one makes it show the usage
        // of `help`.
        levels_.push_back(Level{&help_command_spec(), help_path});
        return unexpected(word, std::nullopt);
      }
      // `help help` describes the help command itself. That spec has no subcommands, so one more
      // "help" falls through and is unrecognized.
      if (word == "help" && !spec->subcommands.empty()) {
        spec = &help_command_spec();
        path += " help";
        continue;
      }
      const CommandSpec* sub = find_subcommand(*spec, word);
      if (!sub) {
        // Without this test a command with no subcommands would still offer "help", which
        // subcommand_names adds every time.
        auto tip = spec->subcommands.empty() ? std::nullopt : closest_name(word, subcommand_names(*spec));
        levels_.push_back(Level{spec, path});
        return error(CliErrorKind::InvalidSubcommand, "unrecognized subcommand '" + word + "'",
                     tip ? std::optional("a similar subcommand exists: '" + *tip + "'") : std::nullopt);
      }
      spec = sub;
      path += " " + sub->name;
    }
    return help_exit(*spec, path, true);
  }

  // Help that was asked for is a success on standard output; help shown in place of a missing
  // subcommand is a failure on standard error.
  CliExit help_exit(const CommandSpec& spec, const std::string& path, bool requested) const {
    return CliExit{CliErrorKind::DisplayHelp, requested ? 0 : 2, requested, render_help(spec, path)};
  }

  CliExit unexpected(const std::string& arg, std::optional<std::string> tip) const {
    return error(CliErrorKind::UnknownArgument, "unexpected argument '" + arg + "' found", std::move(tip));
  }

  // Every error shows the usage of the innermost level at that moment.
  CliExit error(CliErrorKind kind, const std::string& message, std::optional<std::string> tip = std::nullopt) const {
    const Level& level = levels_.back();
    return CliExit{kind, 2, false, render_error(message, tip, render_usage(*level.spec, level.path))};
  }

  const std::vector<std::string>& args_;
  std::string program_;
  std::vector<Level> levels_;
};

// Pads `left` to `width` and appends `right`; no trailing blanks.
std::string help_row(const std::string& left, const std::string& right, std::size_t width) {
  std::string row = "  " + left;
  // width must be at least left.size(), or the unsigned subtraction wraps to a huge count.
  // render_help ensures this by taking the maximum over all rows.
  if (!right.empty()) row += std::string(width - left.size() + 2, ' ') + right;
  return row + "\n";
}

}  // namespace

std::variant<Matches, CliExit> match_command_line(const CommandSpec& root, const std::vector<std::string>& args) {
  return Matcher(root, args).run();
}

// Keeps the last path component, so "/usr/bin/tool" gives "tool". Missing or empty text and a path
// that ends in a separator give the fallback. Invalid UTF-8 is converted because the name appears
// in messages.
std::string program_name(const std::vector<std::string>& args, std::string_view fallback) {
  if (args.empty() || args.front().empty()) return std::string(fallback);
  std::string_view path = args.front();
  // Windows separates folders with "\" too; elsewhere it may be part of a name.
  const std::string_view separators = std::filesystem::path::preferred_separator == '\\' ? "/\\" : "/";
  if (auto slash = path.find_last_of(separators); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path.empty() ? std::string(fallback) : to_valid_utf8(path);
}

// Required options are spelled out and the others are summed up as [OPTIONS], as in `emit
// [OPTIONS] --task-id <TASK_ID> --content <CONTENT>`. The help option alone doesn't bring in
// [OPTIONS], so `read` shows just its two positionals.
std::string render_usage(const CommandSpec& spec, const std::string& path) {
  std::string usage = path;
  bool optional_options = spec.version.has_value();
  for (const auto& a : spec.args)
    if (!a.is_positional() && !a.required) optional_options = true;
  if (optional_options) usage += " [OPTIONS]";
  // Appended, not added: g++ 12 at -O3 takes " " + option_display(a) for an
  // overlapping copy (a false -Wrestrict).
  auto add = [&usage](const ArgSpec& a) {
    usage += ' ';
    usage += option_display(a);
  };
  for (const auto& a : spec.args)
    if (!a.is_positional() && a.required) add(a);
  for (const auto& a : spec.args)
    if (a.is_positional()) add(a);
  if (!spec.subcommands.empty()) usage += " <COMMAND>";
  return usage;
}

// Collects the rows of all three sections before printing, because they share one column width.
// Empty sections are left out.
std::string render_help(const CommandSpec& spec, const std::string& path) {
  struct Row {
    std::string left, right;
  };
  std::vector<Row> commands, positionals, options;
  for (const auto& sub : spec.subcommands) {
    std::string left = sub.name;
    for (const auto& alias : sub.aliases) left += ", " + alias;
    commands.push_back({left, sub.about});
  }
  if (!spec.subcommands.empty()) commands.push_back({"help", std::string(kHelpAbout)});
  for (const auto& a : spec.args) {
    std::string right = a.default_value ? "[default: " + *a.default_value + "]" : "";
    // The four blanks before a long option stand where "-h, " does, so the long names line up.
    if (a.is_positional()) positionals.push_back({option_display(a), right});
    else options.push_back({"    " + option_display(a), right});
  }
  options.push_back({"-h, --help", "Print help"});
  if (spec.version) options.push_back({"-V, --version", "Print version"});

  std::size_t width = 0;
  for (const auto* rows : {&commands, &positionals, &options})
    for (const auto& r : *rows) width = std::max(width, r.left.size());

  std::string out;
  if (!spec.about.empty()) out += spec.about + "\n\n";
  out += "Usage: " + render_usage(spec, path) + "\n";
  auto section = [&](const char* title, const std::vector<Row>& rows) {
    if (rows.empty()) return;
    out += std::string("\n") + title + ":\n";
    for (const auto& r : rows) out += help_row(r.left, r.right, width);
  };
  section("Commands", commands);
  section("Arguments", positionals);
  section("Options", options);
  return out;
}

std::string render_error(const std::string& message, const std::optional<std::string>& tip,
                         const std::string& usage) {
  std::string out = "error: " + message + "\n";
  if (tip) out += "\n  tip: " + *tip + "\n";
  out += "\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
  return out;
}

// Returns the value or a reason. Checking the digits first rules out blanks, "0x10" and a double
// sign such as "+-5", and also proves that text isn't empty before text[0] is read.
std::variant<std::int64_t, std::string> parse_i64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::string("expected a decimal integer");
  // from_chars takes "-" but not "+"; the sign was checked above.
  std::string_view number = text[0] == '+' ? text.substr(1) : text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The minus sign is part of what from_chars reads, so -9223372036854775808 fits while
  // 9223372036854775808 is out of range.
  if (ec == std::errc::result_out_of_range) return std::string("number is out of the signed 64-bit range");
  if (ec != std::errc() || end != number.data() + number.size()) return std::string("expected a decimal integer");
  return value;
}

// Only "+" is stripped, so "-1" fails the digit check and isn't wrapped to a large number.
std::variant<std::uint64_t, std::string> parse_u64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::string("expected an unsigned decimal integer");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return std::string("number is out of the unsigned 64-bit range");
  if (ec != std::errc() || end != digits.data() + digits.size())
    return std::string("expected an unsigned decimal integer");
  return value;
}

// Scores from 0 to 1 how alike two names are. For "lsit" and "list" the window is 1, all 4 letters
// match and 2 of them are out of order, so the result is (1 + 1 + 3/4) / 3, about 0.92.
double jaro_similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  std::size_t window = std::max(a.size(), b.size()) / 2;
  window = window > 0 ? window - 1 : 0;
  std::vector<bool> a_hit(a.size()), b_hit(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Avoids going below zero in unsigned arithmetic near the start of the word.
    std::size_t lo = i > window ? i - window : 0;
    std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // A letter of b that is already paired can't be used again, so repeated letters aren't
      // counted twice.
      if (b_hit[j] || a[i] != b[j]) continue;
      a_hit[i] = b_hit[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  // Walks the paired letters of both words in order. Both have the same number of hits, so the
  // inner search for the next one in b ends within bounds.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_hit[i]) continue;
    while (!b_hit[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  double m = static_cast<double>(matches);
  return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

// The score must be above 0.7 to count, so unrelated words bring no tip. On a tie the earlier
// candidate stays.
std::optional<std::string> closest_name(std::string_view word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  double best_score = 0.7;
  for (const auto& c : candidates) {
    double score = jaro_similarity(word, c);
    if (score > best_score) {
      best_score = score;
      best = c;
    }
  }
  return best;
}

}  // namespace tc::cli
