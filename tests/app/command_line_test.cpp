// The command line's outcomes through the built binary: exit statuses, which
// stream says what, and the bytes that cross the system's boundary.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "build_config.h"
#include "common/text.h"
#include "support/harness.h"

namespace tc::cli {
namespace {

// Every outcome other than a parsed command line, through the real binary.
TEST(CommandLineOutcomes, StatusStreamAndText) {
  // The stream that must carry the texts; the other one has to stay empty.
  enum Stream { Out, Err };
  struct Case {
    std::vector<std::string> args;
    // Help or version that was asked for exits with 0 on standard output. A command line that
    // cannot run exits with 2 on standard error, and that includes a bare `workspace`, which
    // prints its help there.
    int status;
    Stream stream;
    // Matched as substrings in no fixed order. A text with line breaks in it fixes neighbouring
    // lines: the two missing arguments of `emit` must follow each other directly.
    std::vector<std::string> texts;  // each must appear on that stream
  };
  const std::string root_usage = "Usage: tessaryn-connector [OPTIONS] <COMMAND>";
  // Some values sit on an edge. 9223372036854775808 is 2^63, one more than a signed 64-bit integer
  // holds. A separate word that starts with a dash is not taken as an option's value, so
  // `--task-id -7` reports a missing value, while `--max-depth=-1` is joined by "=" and gets as
  // far as the number check. An option given twice is refused instead of the last one winning,
  // also when one of the two is written with "=".
  std::vector<Case> cases = {
      // Help and version.
      {{}, 2, Err, {"Local connector for Tessaryn Coding Workbench", root_usage, "Commands:", "  login ", "  help "}},
      {{"--help"}, 0, Out, {"Local connector for Tessaryn Coding Workbench", root_usage, "--config <CONFIG>", "-V, --version"}},
      {{"-h"}, 0, Out, {root_usage}},
      {{"help"}, 0, Out, {root_usage}},
      {{"--config", "c", "--help"}, 0, Out, {root_usage}},
      {{"help", "emit"}, 0, Out, {"Usage: tessaryn-connector emit [OPTIONS] --task-id <TASK_ID> --content <CONTENT>", "[default: run]"}},
      {{"help", "workspace", "tree"}, 0, Out, {"Usage: tessaryn-connector workspace tree [OPTIONS] <WORKSPACE>", "--max-depth <MAX_DEPTH>", "[default: 3]"}},
      {{"workspace", "help", "read"}, 0, Out, {"Usage: tessaryn-connector workspace read <WORKSPACE> <PATH>"}},
      {{"runtime", "set", "--help"}, 0, Out, {"Set the runtime provider. Defaults remain compatible with DeepSeek-TUI", "[default: default]"}},
      {{"emit", "--help"}, 0, Out, {"Append a task event to Oskel"}},
      {{"workspace"}, 2, Err, {"Usage: tessaryn-connector workspace <COMMAND>", "set, add", "  help "}},
      {{"runtime"}, 2, Err, {"Usage: tessaryn-connector runtime <COMMAND>", "Probe the configured runtime and print a structured status"}},
      // Errors.
      {{"--config", "x"}, 2, Err, {"error: 'tessaryn-connector' requires a subcommand", "[subcommands: login, workspace, runtime, status, sync, emit, run, help]", root_usage}},
      {{"wrkspace"}, 2, Err, {"unrecognized subcommand 'wrkspace'", "tip: a similar subcommand exists: 'workspace'", root_usage}},
      {{"statsu"}, 2, Err, {"'status'"}},
      {{"workspace", "lst"}, 2, Err, {"unrecognized subcommand 'lst'", "'list'", "Usage: tessaryn-connector workspace <COMMAND>"}},
      {{"help", "wrkspace"}, 2, Err, {"unrecognized subcommand 'wrkspace'", "'workspace'"}},
      {{"status", "--config", "x"}, 2, Err, {"unexpected argument '--config' found", "Usage: tessaryn-connector status [OPTIONS]"}},
      {{"status", "--version"}, 2, Err, {"unexpected argument '--version' found"}},
      {{"status", "--jsn"}, 2, Err, {"unexpected argument '--jsn' found", "'--json'"}},
      {{"status", "sync"}, 2, Err, {"unexpected argument 'sync' found"}},
      {{"-x"}, 2, Err, {"unexpected argument '-x' found"}},
      {{"runtime", "default", "--json"}, 2, Err, {"unexpected argument '--json' found", "Usage: tessaryn-connector runtime default"}},
      {{"workspace", "set", "a", "b"}, 2, Err, {"unexpected argument 'b' found"}},
      {{"status", "--json", "--json"}, 2, Err, {"the argument '--json' cannot be used multiple times"}},
      {{"--config", "a", "--config", "b", "status"}, 2, Err, {"'--config <CONFIG>' cannot be used multiple times"}},
      {{"runtime", "set", "--provider", "a", "--provider=b"}, 2, Err, {"'--provider <PROVIDER>' cannot be used multiple times"}},
      {{"status", "--json=false"}, 2, Err, {"unexpected value 'false' for '--json'"}},
      {{"login"}, 2, Err, {"the following required arguments were not provided:\n  --server <SERVER>\n"}},
      {{"emit"}, 2, Err, {"  --task-id <TASK_ID>\n  --content <CONTENT>\n"}},
      {{"runtime", "set"}, 2, Err, {"--provider <PROVIDER>"}},
      {{"workspace", "read", "w"}, 2, Err, {"not provided:\n  <PATH>\n"}},
      {{"workspace", "remove"}, 2, Err, {"<FINGERPRINT>"}},
      {{"workspace", "tree"}, 2, Err, {"<WORKSPACE>"}},
      {{"emit", "--content", "c", "--task-id"}, 2, Err, {"a value is required for '--task-id <TASK_ID>' but none was supplied"}},
      {{"emit", "--task-id", "-7", "--content", "c"}, 2, Err, {"a value is required for '--task-id <TASK_ID>'"}},
      {{"runtime", "set", "--provider", "p", "--arg", "--verbose"}, 2, Err, {"a value is required for '--arg <ARGS>'"}},
      {{"emit", "--task-id", "9223372036854775808", "--content", "c"}, 2, Err, {"invalid value '9223372036854775808' for '--task-id <TASK_ID>'"}},
      {{"emit", "--task-id", "abc", "--content", "c"}, 2, Err, {"invalid value 'abc' for '--task-id <TASK_ID>'"}},
      {{"emit", "--task-id=0x10", "--content", "c"}, 2, Err, {"invalid value '0x10'"}},
      {{"workspace", "tree", "w", "--max-depth=-1"}, 2, Err, {"invalid value '-1' for '--max-depth <MAX_DEPTH>'"}},
      {{"workspace", "tree", "w", "--max-depth", "1.5"}, 2, Err, {"invalid value '1.5'"}},
      {{"workspace", "tree", "w", "--max-depth", "abc"}, 2, Err, {"invalid value 'abc'"}},
  };
  // Bytes that are no UTF-8 reach a program only where arguments are bytes.
  if (std::filesystem::path::preferred_separator == '/') {
    // 0xFF occurs nowhere in UTF-8, so this single byte is enough to make a plain argument
    // invalid.
    cases.push_back({{"status", "\xff"}, 2, Err, {"invalid UTF-8"}});
    // 0xC3 opens a two-byte character whose second byte is missing, so looking at the first byte
    // alone would not show the error. This row covers an option's value.
    cases.push_back({{"--config", "bad\xc3", "status"}, 2, Err, {"invalid UTF-8"}});
  }
  // The program is named as it was started ("tessaryn-connector.exe" on Windows).
  const std::string program = test::connector_binary().filename().string();
  // `at` moves past the inserted name, because the new name may contain the old one: otherwise the
  // same spot would be found again without end. After "Usage: " the name starts at 7, and a name
  // of 22 bytes, with ".exe", moves the search to 29. The 18 is the length of the name searched
  // for.
  for (Case& c : cases)
    for (std::string& t : c.texts)
      for (std::size_t at = 0; (at = t.find("tessaryn-connector", at)) != std::string::npos; at += program.size())
        t.replace(at, 18, program);
  // One folder for all cases, so the check at the end covers every run.
  test::TempDir home;
  for (const auto& c : cases) {
    std::string shown;
    // Brackets keep one argument with a space apart from two arguments in the failure message.
    for (const auto& a : c.args) shown += " [" + a + "]";
    SCOPED_TRACE(shown);
    auto r = test::run_connector(home.path(), c.args);
    EXPECT_EQ(r.exit_code, c.status);
    const std::string& text = c.stream == Out ? r.out : r.err;
    const std::string& other = c.stream == Out ? r.err : r.out;
    EXPECT_EQ(other, "");
    for (const auto& t : c.texts) EXPECT_NE(text.find(t), std::string::npos) << "missing: " << t << "\n" << text;
    // Help shown for an incomplete command also has status 2 but does not start with "error: ", so
    // the closing hint is asked only of error messages.
    if (c.status == 2 && text.starts_with("error: ")) {
      EXPECT_TRUE(text.ends_with("\nFor more information, try '--help'.\n")) << text;
    }
  }
  // Nothing was read or written before these exits.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

// What crosses the system's boundary: arguments with quotes, spaces, a final
// backslash and non-ASCII text reach the parser as they were given (on
// Windows through the wide command line), and standard output carries UTF-8
// bytes with lines that end in LF alone (on Windows in binary mode).
TEST(CommandLineOutcomes, ArgumentsAndOutputCrossTheSystemBoundaryIntact) {
  test::TempDir home;
  // The final backslash matters on Windows: in front of a closing quote it would escape that quote
  // unless it is doubled.
  const std::string word = "say \"hi\" \xE4\xB8\xAD\xE6\x96\x87 tail\\";
  auto r = test::run_connector(home.path(), {word});
  EXPECT_EQ(r.exit_code, 2);
  // An unknown subcommand is echoed in the error, which lets the test read back the argument the
  // parser received.
  EXPECT_NE(r.err.find("unrecognized subcommand '" + word + "'"), std::string::npos) << r.err;

  // The hex escape before "ro" ends there because "r" is no hex digit; a letter from a to f in its
  // place would be read into it.
  const std::string label = "B\xC3\xBCro \xE4\xB8\xAD\xE6\x96\x87";
  // path_from_utf8 is needed because on Windows a path built from plain char text is read in the
  // system's code page. The space before "dir" ends the hex escape, since "d" is a hex digit.
  const auto config = home.path() / path_from_utf8("\xE9\x85\x8D\xE7\xBD\xAE dir") / "config.json";
  test::write_file(config, R"({"server_url": null, "device_id": "dev-1", "device_label": ")" + label +
                               R"(", "token": null, "workspaces": []})");
  r = test::run_connector(home.path(), {"--config", path_text(config), "status", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\n  \"device_label\": \"" + label + "\",\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("}\n"));
}

// The whole output is compared, and unlike the usage texts it has the fixed program name, also
// where the binary's file name ends in ".exe".
TEST(CommandLineOutcomes, VersionLine) {
  test::TempDir home;
  for (const char* flag : {"--version", "-V"}) {
    auto r = test::run_connector(home.path(), {flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "tessaryn-connector " TC_VERSION_TEXT "\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace tc::cli
