// A runtime run against a scripted stand-in: a sandboxed PATH and HOME, a
// journal in a temporary folder, and the receiving end of the writer queue.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "journal/journal.h"
#include "runtime/adapters/adapters.h"
#include "support/runtime_sandbox.h"
#include "server/link.h"
#include "task/task_run_sink.h"
#include "support/harness.h"
#include "support/host.h"
#include "task/connector_state.h"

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
    request.sink = task::make_task_run_sink(ends.link, state, 41, "cmd-1");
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
    if (!std::filesystem::exists(rec / "calls")) return {};
    return journal::read_jsonl(rec / "calls").value();
  }
  bool was_started() const { return std::filesystem::exists(rec / "args"); }

  std::vector<Json> events() const { return journal::read_jsonl(paths.events).value(); }
  std::vector<Json> payloads() const {
    std::vector<Json> out;
    for (const auto& e : events()) out.push_back(e["payload"]);
    return out;
  }
  // The texts queued for the server so far.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    while (auto m = ends.receiver.try_recv()) out.push_back(m->json_text);
    return out;
  }

  // Polls until `done` holds (or about ten seconds pass).
  template <typename F>
  static bool eventually(F done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  RuntimeSandbox sandbox;
  std::filesystem::path workspace = sandbox.dir / "work space";
  std::filesystem::path rec = sandbox.dir / "rec";
  journal::JournalPaths paths = journal::journal_paths(sandbox.dir / "reliability");
  std::shared_ptr<task::ConnectorState> state = task::make_connector_state(paths, "run-1", 1);
  server::LinkEnds ends = server::make_connector_link();
  RuntimeRunRequest request;
};

inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace tc::test
