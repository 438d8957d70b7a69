// Scripted runtimes: small programs that stand in for a runtime, written as
// one list of steps for both systems. On Linux the steps become a shell
// script; on Windows test-programs/scripted.exe is copied to the runtime's
// name and reads its steps from a file beside it, since Wine cannot run the
// shell.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tc::test {

class RuntimeScript {
 public:
  struct Step {
    std::string op;
    std::string arg;
  };
  // Each argument on a line of its own, into `file`.
  RuntimeScript& args_to(const std::filesystem::path& file) { return add("args-to", file); }
  // Its arguments as a JSON list (an argument may hold a line break), into `file`.
  RuntimeScript& args_json_to(const std::filesystem::path& file) { return add("args-json-to", file); }
  // Its arguments as a JSON list, a line added to `file` (every start of it).
  RuntimeScript& calls_to(const std::filesystem::path& file) { return add("calls-to", file); }
  // Its working folder, into `file`.
  RuntimeScript& cwd_to(const std::filesystem::path& file) { return add("cwd-to", file); }
  // The variables whose names start with one of `prefixes` (comma-separated),
  // as a JSON object in the order of their names, into `file`.
  RuntimeScript& env_to(const std::filesystem::path& file, const std::string& prefixes) {
    add("env-to", file);
    steps_.back().arg += '\n';
    steps_.back().arg += prefixes;
    return *this;
  }
  // A copy of the file the variable `name` names, as `file` (none when it
  // names no file).
  RuntimeScript& env_file_to(const std::string& name, const std::filesystem::path& file) {
    add("env-file-to", file);
    steps_.back().arg += '\n';
    steps_.back().arg += name;
    return *this;
  }
  // All of standard input, into `file`.
  RuntimeScript& stdin_to(const std::filesystem::path& file) { return add("stdin-to", file); }
  // `line` and a line feed, to standard output (or error).
  RuntimeScript& out(std::string line) { return add("out", std::move(line)); }
  RuntimeScript& err(std::string line) { return add("err", std::move(line)); }
  // `text` exactly, to standard output.
  RuntimeScript& write(std::string text) { return add("write", std::move(text)); }
  // `bytes` bytes of "x", nothing else, to standard output (or error).
  RuntimeScript& fill_out(std::size_t bytes) { return add("fill-out", std::to_string(bytes)); }
  RuntimeScript& fill_err(std::size_t bytes) { return add("fill-err", std::to_string(bytes)); }
  // The bytes of `file`, to standard output.
  RuntimeScript& cat(const std::filesystem::path& file) { return add("cat", file); }
  // An empty `file`.
  RuntimeScript& touch(const std::filesystem::path& file) { return add("touch", file); }
  RuntimeScript& sleep_ms(int ms) { return add("sleep-ms", std::to_string(ms)); }
  // Goes on once `file` exists (what the test waits for has happened), or
  // after kHangLimit.
  RuntimeScript& wait_for(const std::filesystem::path& file) { return add("wait-for", file); }
  // Starts a program of its own that sleeps a minute and writes its pid into
  // `file`; it holds none of the runtime's streams, or (holding) all three.
  RuntimeScript& grandchild(const std::filesystem::path& file) { return add("grandchild", file); }
  RuntimeScript& grandchild_holding_streams(const std::filesystem::path& file) {
    return add("grandchild-holding", file);
  }
  // Adds a line to `file` (a count of starts).
  RuntimeScript& tally(const std::filesystem::path& file) { return add("tally", file); }
  // The first start (while `flag` does not exist) makes `flag`, replaces the
  // program's own file by a copy, so that a later run of it is no repeat of
  // this one, and exits with 0; later starts go on.
  RuntimeScript& pass_once(const std::filesystem::path& flag) { return add("pass-once", flag); }
  RuntimeScript& exit(int code) { return add("exit", std::to_string(code)); }
  // Ends itself as a kill does: SIGKILL on Linux, TerminateProcess with
  // exit code 9 on Windows.
  RuntimeScript& killed() { return add("killed", std::string()); }
  // Ends here with exit code 0 when one of its arguments is `word` (a
  // runtime's quick probes, "--version" or "--help").
  RuntimeScript& done_on_arg(std::string word) { return add("done-on-arg", std::move(word)); }
  // Writes `text` exactly and ends with exit code 0 when its arguments,
  // joined by spaces, are `args` (a help probe: "exec --help").
  RuntimeScript& answer(const std::string& args, const std::string& text) {
    add("answer", args);
    steps_.back().arg += '\n';
    steps_.back().arg += text;
    return *this;
  }
  // Prints `text` and ends with exit code 0 when the first argument is
  // "--version".
  RuntimeScript& version(std::string text) { return add("version", std::move(text)); }
  // One turn of `codewhale ... exec` as release `release` ("0.9.10") runs it,
  // every line with the stream's schema keys: an unknown option (also
  // --no-project-config before 0.9.4) exits 2; the endpoint and key come from
  // the --config file's [providers.openai] (base_url, model, api_key_env), an
  // endpoint from CODEWHALE_/DEEPSEEK_/OPENAI_BASE_URL unbinds the key; with
  // no bound key a loopback endpoint gets no Authorization and any other is
  // refused (exit 1). One chat call: a status other than 200 fails the turn
  // (exit 1), no connection is a network failure (exit 75). Sessions are
  // kept as HOME/sessions/ID.json (CODEWHALE_HOME, else ~/.codewhale);
  // --resume takes an id prefix ("could not load session", exit 1). A
  // completed turn prints "turn N" (N counted in its session), a
  // turn_usage line, session_capture and metadata with the session's
  // <redacted:...> reference, and done.
  RuntimeScript& codewhale_exec(std::string release) { return add("codewhale-exec", std::move(release)); }
  // Waits until killed (300 s at most on Linux, where it is the shell's own
  // process: far beyond any test that ends it, yet never a process for good).
  RuntimeScript& hang() { return add("hang", std::string()); }
  // One streamed chat call to the model endpoint in OPENAI_BASE_URL (plain
  // http, with OPENAI_API_KEY), its raw HTTP answer printed as one content
  // line ({"type":"content","content":...}) once the endpoint closes, or as
  // soon as the answer holds `hang_up_after` (then it hangs up itself).
  RuntimeScript& model_call(std::string hang_up_after = "") { return add("model-call", std::move(hang_up_after)); }
  // Its own pid, into `file`.
  RuntimeScript& pid_to(const std::filesystem::path& file) { return add("pid-to", file); }
  // Starts a process that sleeps 300 s holding the runtime's standard
  // streams, its pid into `file`: in the runtime's own process group
  // (sleeper), or in a session of its own (detached: setsid on Linux, a
  // detached process in a new process group on Windows; the Job Object still
  // holds it). detached_stderr leaves standard output alone.
  RuntimeScript& sleeper(const std::filesystem::path& file) { return add("sleeper", file); }
  // A sleeper whose standard output is the null device: it holds standard error only.
  RuntimeScript& sleeper_stderr(const std::filesystem::path& file) { return add("sleeper-stderr", file); }
  RuntimeScript& detached(const std::filesystem::path& file) { return add("detached", file); }
  // Starts a process that has left the runtime's tree and writes "x" to the
  // standard output it inherited every 20 ms until a write fails, its pid
  // into `file`. On Linux it is in a session of its own, its parent gone and
  // the run's tag out of its environment; on Windows it is a detached
  // process, which the Job Object still holds (no process can leave it).
  RuntimeScript& escaped_writer(const std::filesystem::path& file) { return add("escaped-writer", file); }
  RuntimeScript& detached_stderr(const std::filesystem::path& file) { return add("detached-stderr", file); }

  // The steps of `more` after these.
  RuntimeScript& then(const RuntimeScript& more) {
    steps_.insert(steps_.end(), more.steps_.begin(), more.steps_.end());
    return *this;
  }

  const std::vector<Step>& steps() const { return steps_; }

 private:
  RuntimeScript& add(std::string op, const std::filesystem::path& file);
  RuntimeScript& add(std::string op, std::string arg) {
    steps_.push_back({std::move(op), std::move(arg)});
    return *this;
  }
  std::vector<Step> steps_;
};

// Writes the runtime at `path` (with ".exe" added on Windows) and returns
// the path to start it by.
std::filesystem::path write_runtime(const std::filesystem::path& path, const RuntimeScript& script);

}  // namespace tc::test
