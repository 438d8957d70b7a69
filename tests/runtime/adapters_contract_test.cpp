/*
 * Exercises the parts the runtime adapters share: the text rules for folders, session ids and exit
 * statuses, the readers of a child's output, the guard around a running child and the dispatch by
 * provider name. The text rules are checked on plain values, while the process tests run small
 * shell scripts from a temporary folder. Those tests start a child, hand its streams to a reader
 * or writer, wait for it, and compare what was collected. The dispatch test goes through
 * run_task_runtime and expects an error each time, so no runtime is needed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/process_tree.h"
#include "runtime/adapters/adapters.h"
#include "runtime/adapters/line_reader.h"
#include "runtime/adapters/run_contract.h"
#include "runtime/adapters/runtime_child.h"
#include "sandbox.h"
#include "support/harness.h"
#include "task/run_sink.h"
#include "task/connector_state.h"

namespace tc {
using namespace tc::adapters;
namespace {

TEST(RunContract, WorkingFolderLosesOnlyTheVerbatimPrefix) {
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\work\\repo"), "C:\\work\\repo");
  // The UNC form needs more than a cut: \\?\UNC\host becomes \\host, with the two leading
  // backslashes put back. Dropping the prefix alone would leave a path that no longer names a
  // server.
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\host\\share\\dir"), "\\\\host\\share\\dir");
  EXPECT_EQ(strip_verbatim_prefix("/home/dev/repo"), "/home/dev/repo");
  EXPECT_EQ(strip_verbatim_prefix("\\\\host\\share"), "\\\\host\\share");
}

TEST(RunContract, SessionIdsThatCouldBecomeOptionsAreNoSession) {
  for (const char* good : {"sess-123", "0b7e_ABC.9", "会话1"}) EXPECT_TRUE(usable_session_id(good)) << good;
  // A leading dash would read as an option on a command line. The rest fail on characters: blanks,
  // control characters, DEL, a no-break space and a byte that is not UTF-8. Text is judged by
  // character, not by ASCII range, since the Chinese id above passes.
  for (const char* bad : {"", "-rf", "--prompt", "a b", " a", "a\tb", "a\nb", "a\x01", "a\x7f", "a\u00a0b", "\xff"})
    EXPECT_FALSE(usable_session_id(bad)) << bad;
  EXPECT_EQ(resume_session_id(RuntimeSession{"deepseek-tui", "s-1"}), "s-1");
  // An unusable stored id gives the same answer as having no session, so the caller has one case
  // to handle.
  EXPECT_EQ(resume_session_id(RuntimeSession{"deepseek-tui", "--yolo"}), std::nullopt);
  EXPECT_EQ(resume_session_id(std::nullopt), std::nullopt);
}

TEST(RunContract, ExitStatusTexts) {
  EXPECT_EQ(exit_code_text(0), "exit code: 0");
  EXPECT_EQ(exit_code_text(3), "exit code: 3");
  // As a signed 32-bit number this code is -1073741819; it is printed as its unsigned bits in hex,
  // while small codes stay decimal.
  EXPECT_EQ(exit_code_text(static_cast<std::int32_t>(0xC0000005u)), "exit code: 0xc0000005");
  EXPECT_EQ((platform::ExitStatus{std::nullopt, 9}.text()), "signal: 9 (SIGKILL)");
  // A status holds either a code or a signal. Death by signal counts as failure although there is
  // no code to compare with zero.
  EXPECT_TRUE(runtime_exit_failed(platform::ExitStatus{std::nullopt, 15}));
  EXPECT_FALSE(runtime_exit_failed(platform::ExitStatus{0, std::nullopt}));
}

TEST(RunContract, StampSetsTheCommandIdLastOrInPlace) {
  Json p = Json::object();
  p["a"] = 1;
  // The exact text is compared, so key order matters: a new id is appended, while an existing one
  // is overwritten where it stands.
  EXPECT_EQ(dump_compact(stamp_command_id(p, "c1")), R"({"a":1,"connector_command_id":"c1"})");
  Json q = Json::object();
  q["connector_command_id"] = "old";
  q["b"] = 2;
  EXPECT_EQ(dump_compact(stamp_command_id(q, "c2")), R"({"connector_command_id":"c2","b":2})");
  // A payload that is not an object has no place for a key and comes back unchanged.
  EXPECT_EQ(stamp_command_id(Json("text"), "c3"), Json("text"));
}

// Feeds bytes through a pipe from a thread, as a child would.
std::vector<std::string> read_lines(const std::string& bytes, std::string* error = nullptr) {
  auto pipe = platform::make_pipe();
  EXPECT_TRUE(pipe);
  std::thread writer([&] {
    // Pieces of 1000 bytes make a long line arrive over several writes: the 20,004 bytes of the
    // long-line case below take 21.
    for (std::size_t off = 0; off < bytes.size(); off += 1000)
      if (!pipe->write.write_all(bytes.data() + off, std::min<std::size_t>(bytes.size() - off, 1000))) break;
    // Closing the write end is what gives the reader its end of input; without it the loop below
    // would wait forever.
    pipe->write.close();
  });
  LineReader reader(std::move(pipe->read));
  std::vector<std::string> lines;
  for (;;) {
    // There are three outcomes: an error, an empty optional at the end of input, or a line, which
    // may itself be empty.
    auto next = reader.next_line();
    if (!next) {
      if (error) *error = next.error().full();
      break;
    }
    if (!*next) break;
    lines.push_back(**next);
  }
  // The read end closes before the join. After a decoding error the writer may still be blocked on
  // a full pipe, and joining first could then wait forever.
  reader.close();
  writer.join();
  return lines;
}

TEST(RunContract, LineReaderSplitsLikeTheRuntimesWrite) {
  using Lines = std::vector<std::string>;
  // One carriage return before the line feed is dropped, blank lines are kept, and a last line
  // without a line feed still counts.
  EXPECT_EQ(read_lines("a\r\nb\n\n  \nlast"), (Lines{"a", "b", "", "  ", "last"}));
  EXPECT_EQ(read_lines("x\r\r\n"), (Lines{"x\r"}));
  EXPECT_EQ(read_lines(""), Lines{});
  std::string long_line(20000, 'z');
  EXPECT_EQ(read_lines(long_line + "\n" + "é\n"), (Lines{long_line, "é"}));

  std::string error;
  // A bad line ends the reading: lines before it are delivered, and "never" is not, though its
  // bytes are valid.
  EXPECT_EQ(read_lines("ok\nbad \xff\nnever\n", &error), Lines{"ok"});
  EXPECT_EQ(error, "stream did not contain valid UTF-8");
}

std::filesystem::path shell(test::TempDir& dir, const std::string& body) {
  auto path = dir / "child.sh";
  test::write_script(path, "#!/bin/sh\n" + body);
  return path;
}

platform::ChildProcess start(const std::filesystem::path& program) {
  platform::SpawnOptions o;
  o.argv = {program.string()};
  auto child = platform::spawn_process(o);
  EXPECT_TRUE(child) << child.error().full();
  return std::move(*child);
}

TEST(RunContract, StandardErrorTextIsEmptyWhenAnyByteIsNotUtf8) {
  test::TempDir dir;
  auto ok = start(shell(dir, "printf 'warn: \\303\\251\\n' >&2\n"));
  // Reading starts before the wait, so a child that fills the pipe could not block and keep the
  // wait from returning.
  auto reader = OutputReader::start(ok.take_stderr());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(ok.wait());
  EXPECT_EQ(join_output_reader(*reader), "warn: é\n");

  // Octal 377 is the byte 0xFF, which UTF-8 never contains. It costs the whole text, including the
  // good line before it.
  auto bad = start(shell(dir, "printf 'fine\\n\\377 and more\\n' >&2\n"));
  auto bad_reader = OutputReader::start(bad.take_stderr());
  ASSERT_TRUE(bad_reader);
  ASSERT_TRUE(bad.wait());
  EXPECT_EQ(join_output_reader(*bad_reader), "");
}

TEST(RunContract, StandardErrorWaitIsBoundedWhenAGrandchildKeepsThePipe) {
  test::TempDir dir;
  // The grandchild holds standard error open long after its parent exited;
  // the text read so far still comes back, without a cut last character.
  auto child = start(shell(dir, "printf 'before \\303' >&2\n(printf '\\251' >&2; exec sleep 30) &\nexit 0\n"));
  auto reader = OutputReader::start(child.take_stderr());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(child.wait());
  auto text = join_output_reader(*reader, std::chrono::milliseconds(300));
  ASSERT_TRUE(text);
  // Both texts are right, depending on whether the grandchild's byte came within the 300 ms. The
  // kill below takes a negative pid, meaning the process group, because the child itself is
  // already reaped and only the sleeper is left.
  EXPECT_TRUE(*text == "before " || *text == "before é") << *text;
  ::kill(-static_cast<pid_t>(child.pid()), SIGKILL);
}

TEST(RunContract, ChildIsKilledAndReapedOnEveryWayOut) {
  test::TempDir dir;
  // With exec the shell turns into the second sleep, so the tracked pid stays the same, while the
  // first sleep becomes the grandchild whose pid is written to the file.
  auto program = shell(dir, "sleep 30 &\necho $! > " + (dir / "grandchild").string() + "\nexec sleep 30\n");
  auto state = task::make_connector_state(journal::journal_paths(dir / "rel"), "run", 1);
  pid_t pid = 0;
  {
    // The sink outlives the child: the child's registration is released through it.
    auto sink = task::make_task_run_sink(server::make_connector_link().link, state, 1, "cmd-1");
    RuntimeChild child(start(program));
    pid = child.process().pid();
    child.track(*sink);
    EXPECT_EQ(state->command_registry.process_of("cmd-1"), static_cast<std::uint32_t>(pid));
    // The shell creates the file before echo fills it, so existence alone is not enough to read a
    // pid.
    while (!std::filesystem::exists(dir / "grandchild") || test::read_file(dir / "grandchild").empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(state->command_registry.process_of("cmd-1"), std::nullopt);
  // Reaped: the pid is no longer a child of ours.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  auto grandchild = static_cast<std::uint32_t>(std::stoul(test::read_file(dir / "grandchild")));
  // The grandchild is not ours to wait for, so its end is polled for up to two seconds (200 times
  // 10 ms).
  for (int i = 0; i < 200 && platform::is_process_running(grandchild); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(platform::is_process_running(grandchild));
}

TEST(RunContract, StdinWriterDoesNotBlockTheCaller) {
  test::TempDir dir;
  // The child writes before it reads; a prompt larger than the pipe would
  // deadlock a writer on the calling thread.
  platform::SpawnOptions o;
  o.argv = {shell(dir, "head -c 200000 /dev/zero | tr '\\0' x\nwc -c\n").string()};
  o.stdin_mode = platform::StdioMode::Pipe;
  auto child = platform::spawn_process(o);
  ASSERT_TRUE(child);
  // wc prints its count only at end of input, so the writer must also close the pipe after the
  // last byte.
  ASSERT_TRUE(write_stdin_async(child->take_stdin(), std::string(300000, 'p')));
  LineReader out(child->take_stdout());
  std::string last;
  for (auto line = out.next_line(); line && *line; line = out.next_line()) last = **line;
  ASSERT_TRUE(child->wait());
  // The 200,000 x's carry no line break, so the count follows them on the same line and only the
  // last six characters are compared.
  EXPECT_EQ(last.substr(last.size() - 6), "300000");
}

TEST(RunContract, DispatchRefusesUnknownProvidersWithoutStartingAnything) {
  test::RuntimeSandbox sandbox;
  auto state = task::make_connector_state(journal::journal_paths(sandbox.dir / "rel"), "run", 1);
  auto ends = server::make_connector_link();
  for (const char* provider : {"codex", "deepseek-cli", "gpt"}) {
    RuntimeRunRequest request{.config = config::default_connector_config(), .workspace_path = sandbox.dir.path().string(),
                              .task_id = 1, .prompt = "hi", .connector_command_id = "c", .link = ends.link,
                              .sink = task::make_task_run_sink(ends.link, state, 1, "c")};
    request.config.runtime.provider = provider;
    auto result = run_task_runtime(request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(), std::string("unsupported runtime provider '") + provider +
                                         "'. Supported providers: deepseek-tui, codex-cli, claude-code");
  }
  // The accepted DeepSeek spellings reach its adapter (here: nothing installed).
  for (const char* provider : {" DeepSeek ", "deepseek-tui"}) {
    RuntimeRunRequest request{.config = config::default_connector_config(), .workspace_path = sandbox.dir.path().string(),
                              .task_id = 1, .prompt = "hi", .connector_command_id = "c", .link = ends.link,
                              .sink = task::make_task_run_sink(ends.link, state, 1, "c")};
    request.config.runtime.provider = provider;
    auto result = run_task_runtime(request);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().plain().starts_with("Tessaryn Connector installation is incomplete")) << provider;
  }
  // Neither kind of failure leaves an events file behind.
  EXPECT_FALSE(std::filesystem::exists(state->events_path));
}

}  // namespace
}  // namespace tc
