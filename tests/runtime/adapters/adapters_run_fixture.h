// A runtime run against a scripted stand-in: a sandboxed PATH and HOME, and
// a sink that records what the run reports.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "recording_sink.h"
#include "runtime/adapters/adapters.h"
#include "server/link.h"
#include "support/harness.h"
#include "support/host.h"
#include "support/runtime_sandbox.h"
#include "support/scripted_runtime.h"

namespace tc::test {
using namespace tc::adapters;

struct AdapterRun {
  AdapterRun() {
    // The stand-ins are python scripts that use the system's tools.
    sandbox.env.set("PATH", test::path_with(sandbox.bin));
    std::filesystem::create_directories(workspace);
    std::filesystem::create_directories(rec);
    request.workspace_path = workspace.string();
    request.task_id = 41;
    request.prompt = "Fix the parser\nplease";
    request.connector_command_id = "cmd-1";
    request.link = ends.link;
    request.sink = sink;
  }

  // The stand-in: notes every start in `rec`/calls, answers --version and the
  // help probes, records its arguments, folder, the listed variables and its
  // standard input under `rec`, then runs `body`.
  std::filesystem::path stand_in(const std::string& name, const std::string& body, const std::string& help = "",
                                 const std::string& resume_help = "") {
    std::string script = "#!/usr/bin/python3\nimport json, os, sys, time\nargs = sys.argv[1:]\n";
    script += "open(os.path.join(" + py(rec.string()) + ", 'calls'), 'a').write(json.dumps(args) + '\\n')\n";
    script += "if args == ['--version']:\n    print('1.0.0')\n    sys.exit(0)\n";
    script += "if args == ['exec', '--help']:\n    sys.stdout.write(" + py(help) + ")\n    sys.exit(0)\n";
    script +=
        "if args == ['exec', 'resume', '--help']:\n    sys.stdout.write(" + py(resume_help) + ")\n    sys.exit(0)\n";
    script += "REC = " + py(rec.string()) + "\n";
    script += "def rec(name, value):\n    open(os.path.join(REC, name), 'w').write(json.dumps(value))\n";
    script += "rec('pid', os.getpid())\nrec('args', args)\nrec('cwd', os.getcwd())\n";
    script += "rec('env', {k: v for k, v in os.environ.items() if k.startswith(('ANTHROPIC_', 'STAND_IN_'))})\n";
    script += "def out(line):\n    sys.stdout.write(line + '\\n')\n    sys.stdout.flush()\n";
    script += "def emit(obj):\n    out(json.dumps(obj))\n";
    script += body;
    auto path = sandbox.bin / name;
    write_script(path, script);
    return path;
  }

  // The stand-in as a scripted runtime, on both systems: what stand_in does
  // up to `body`, but its standard input only where `body` says (stdin_to).
  std::filesystem::path scripted(const std::string& name, const RuntimeScript& body, const std::string& help = "",
                                 const std::string& resume_help = "") {
    auto script = RuntimeScript()
                      .calls_to(rec / "calls")
                      .answer("--version", "1.0.0\n")
                      .answer("exec --help", help)
                      .answer("exec resume --help", resume_help)
                      .pid_to(rec / "pid")
                      .args_json_to(rec / "args")
                      .cwd_to(rec / "cwd")
                      .env_to(rec / "env", "ANTHROPIC_,STAND_IN_")
                      .then(body);
    return write_runtime(sandbox.bin / name, script);
  }
  std::string recorded_text(const std::string& name) const { return read_file(rec / name); }

  // A Python string literal of any text.
  static std::string py(const std::string& text) {
    std::string out = "bytes.fromhex('";
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : text) {
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    return out + "').decode('utf-8', 'surrogateescape')";
  }

  Json recorded(const std::string& name) const { return *parse_json(read_file(rec / name)); }
  // The argument lists of every start of the stand-in so far, in order.
  std::vector<Json> calls() const {
    std::vector<Json> out;
    if (!std::filesystem::exists(rec / "calls")) return out;
    const std::string text = read_file(rec / "calls");
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(*parse_json(text.substr(at, nl - at)));
    return out;
  }
  bool was_started() const { return std::filesystem::exists(rec / "args"); }

  std::vector<Json> events() const { return sink->events(); }
  std::vector<Json> payloads() const { return sink->payloads(); }

  // Polls until `done` holds, or the hang limit passes.
  template <typename F>
  static bool eventually(F done) {
    return test::eventually(done);
  }

  RuntimeSandbox sandbox;
  std::filesystem::path workspace = sandbox.dir / "work space";
  std::filesystem::path rec = sandbox.dir / "rec";
  std::shared_ptr<RecordingSink> sink = make_recording_sink(41, "cmd-1");
  server::LinkEnds ends = server::make_connector_link();
  RuntimeRunRequest request;
};

inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace tc::test
