/*
 * Turns a list of runtime steps into one /bin/sh script and writes it to the path the test will
 * start. Steps add their shell text in list order, so one that ends or replaces the shell cuts off
 * those after it. The script does not set -e, so a failing command does not by itself stop the
 * next step. JSON and HTTP work is left to small Python programs passed to python3 -c, which get
 * their file names and texts as arguments and not as edited source.
 */
#include "support/harness.h"
#include "support/scripted_runtime.h"

namespace tc::test {
namespace {

// Single quotes stop the shell from expanding anything inside. A quote in the text closes the
// string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string sh_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The model call of a model-call step, in Python; argv[1] is the text to hang up after.
constexpr const char* kModelCall = R"py(import json, os, socket, sys, urllib.parse
base = urllib.parse.urlparse(os.environ["OPENAI_BASE_URL"])
key = os.environ["OPENAI_API_KEY"]
hang_up_after = sys.argv[1].encode()
body = json.dumps({"model": "m", "stream": True, "messages": []}).encode()
s = socket.create_connection((base.hostname, base.port))
s.sendall(("POST %s/chat/completions HTTP/1.1\r\nAuthorization: Bearer %s\r\n"
           "Content-Length: %d\r\n\r\n" % (base.path, key, len(body))).encode() + body)
out = b""
while True:
    piece = s.recv(65536)
    if not piece:
        break
    out += piece
    if hang_up_after and hang_up_after in out:
        break
s.close()
print(json.dumps({"type": "content", "content": out.decode()}), flush=True)
)py";

// A codewhale-exec step, in Python; argv[1] is the release, the rest the
// runtime's own arguments.
constexpr const char* kCodewhaleExec = R"py(import json, os, socket, sys, uuid, urllib.parse
release = tuple(int(x) for x in sys.argv[1].split("."))
args = sys.argv[2:]
def line(obj):
    obj.update({"schema": "codewhale.exec-stream", "schema_version": 1})
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()
def usage(word):
    sys.stderr.write("error: unexpected argument '%s' found\n" % word)
    sys.exit(2)
def fail(message, code=1):
    line({"type": "error", "error": message})
    line({"type": "metadata", "meta": {"status": "failed", "error": message, "session_id": None}})
    line({"type": "done"})
    sys.exit(code)
flags = {"--skip-onboarding"} | ({"--no-project-config"} if release >= (0, 9, 4) else set())
opts, i = {}, 0
while i < len(args) and args[i] != "exec":
    if args[i] in ("--config", "--workspace") and i + 1 < len(args):
        opts[args[i]], i = args[i + 1], i + 2
    elif args[i] in flags:
        opts[args[i]], i = True, i + 1
    else:
        usage(args[i])
i += 1
prompt = None
while i < len(args):
    a = args[i]
    if a == "--" or not a.startswith("-"):
        prompt = " ".join(args[i + (a == "--"):])
        break
    if a in ("--resume", "--session-id", "--sandbox", "--output-format") and i + 1 < len(args):
        opts["--resume" if a == "--session-id" else a], i = args[i + 1], i + 2
    elif a == "--auto":
        opts[a], i = True, i + 1
    else:
        usage(a)
if prompt is None:
    sys.stderr.write("error: the following required arguments were not provided: <PROMPT>\n")
    sys.exit(2)
home = os.environ.get("CODEWHALE_HOME", "")
if not os.path.isabs(home):
    home = os.path.join(os.environ.get("HOME") or os.environ.get("USERPROFILE", ""), ".codewhale")
cfg, section = {}, ""
try:
    for raw in open(opts.get("--config") or os.path.join(home, "config.toml"), encoding="utf-8"):
        raw = raw.strip()
        if raw.startswith("["):
            section = raw.strip("[]") + "."
        elif "=" in raw:
            k, _, v = raw.partition("=")
            cfg[section + k.strip()] = json.loads(v.strip())
except OSError:
    pass
env_base = next((os.environ[n] for n in ("CODEWHALE_BASE_URL", "DEEPSEEK_BASE_URL", "OPENAI_BASE_URL")
                 if os.environ.get(n)), None)
base = env_base or cfg.get("providers.openai.base_url") or "https://api.openai.com/v1"
key_env = None if env_base else cfg.get("providers.openai.api_key_env")
key = os.environ.get(key_env) if key_env else None
url = urllib.parse.urlparse(base)
if not key and url.hostname not in ("127.0.0.1", "localhost", "::1"):
    fail("Custom endpoint credentials for openai must be bound explicitly. Ambient provider credentials are not "
         "sent to %s. Add api_key or api_key_env to this provider route, or pass --api-key with --base-url." % base)
sessions = os.path.join(home, "sessions")
os.makedirs(sessions, exist_ok=True)
if "--resume" in opts:
    found = sorted(n[:-5] for n in os.listdir(sessions) if n.endswith(".json") and n.startswith(opts["--resume"]))
    if not found:
        line({"type": "error", "error": "could not load session %s" % opts["--resume"]})
        sys.exit(1)
    sid = found[0]
else:
    sid = str(uuid.uuid4())
path = os.path.join(sessions, sid + ".json")
session = json.load(open(path)) if os.path.exists(path) else {"id": sid, "turns": 0}
model = cfg.get("providers.openai.model") or "default"
body = json.dumps({"model": model, "stream": False, "messages": [{"role": "user", "content": prompt}]}).encode()
head = "POST %s/chat/completions HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n" % (
    url.path.rstrip("/"), url.netloc)
if key:
    head += "Authorization: Bearer %s\r\n" % key
head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
try:
    s = socket.create_connection((url.hostname, url.port or 80), timeout=60)
    s.sendall(head.encode() + body)
    answer = b""
    while True:
        piece = s.recv(65536)
        if not piece:
            break
        answer += piece
except OSError as e:
    fail("error sending request: %s" % e, 75)
status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/") else 0
if status != 200:
    fail("model request failed: HTTP %d" % status)
session["turns"] += 1
json.dump(session, open(path, "w"))
h = 0xcbf29ce484222325
for c in sid.encode():
    h = ((h ^ c) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
h = ((h ^ len(sid.encode())) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
ref = "<redacted:%016x>" % h
line({"type": "turn_usage", "usage": {"input_tokens": 1, "output_tokens": 1}})
line({"type": "content", "content": "turn %d" % session["turns"]})
line({"type": "session_capture", "content": ref})
line({"type": "metadata", "meta": {"status": "completed", "session_id": ref, "termination_reason": "completed"}})
line({"type": "done"})
)py";

// The args-json-to, calls-to and env-to steps, in Python: argv[1] is the file.
constexpr const char* kArgsJson = R"py(import json, sys
open(sys.argv[1], "w").write(json.dumps(sys.argv[2:]))
)py";
// Opened for appending, unlike the args-json-to program, so three starts leave three lines. JSON
// escapes line breaks inside an argument, which keeps each start on one line.
constexpr const char* kCallsJson = R"py(import json, sys
open(sys.argv[1], "a").write(json.dumps(sys.argv[2:]) + "\n")
)py";
// startswith accepts a tuple, so "A_,B_" keeps a variable that begins with either prefix. Spaces
// around a comma would become part of the prefix.
constexpr const char* kEnvJson = R"py(import json, os, sys
names = tuple(sys.argv[2].split(","))
open(sys.argv[1], "w").write(json.dumps({k: v for k, v in sorted(os.environ.items()) if k.startswith(names)}))
)py";

}  // namespace

// The explicit string selects the other overload, which stores the step; passing the path on would
// call this one again.
RuntimeScript& RuntimeScript::add(std::string op, const std::filesystem::path& file) {
  return add(std::move(op), file.string());
}

// Each step's op matches one of the tests below, and an op that matches none would add nothing,
// without an error. A new step in RuntimeScript therefore needs its own line here.
std::filesystem::path write_runtime(const std::filesystem::path& path, const RuntimeScript& script) {
  std::string text = "#!/bin/sh\n";
  for (const auto& [op, arg] : script.steps()) {
    // Quotes the whole argument. Steps that pack two values into arg, parted by a line feed, split
    // it and quote the parts themselves.
    const std::string q = sh_quote(arg);
    // printf repeats its format for each argument, so a and "b c" give two lines. A start without
    // arguments still writes one empty line.
    if (op == "args-to") text += "printf '%s\\n' \"$@\" > " + q + "\n";
    // Blocks until the other end closes standard input, so a test that leaves it open holds up the
    // steps after this one.
    if (op == "stdin-to") text += "cat > " + q + "\n";
    if (op == "args-json-to") text += "/usr/bin/python3 -c " + sh_quote(kArgsJson) + " " + q + " \"$@\"\n";
    if (op == "env-file-to") {
      // The file comes first, then the name: "/tmp/copy\nCFG" copies the file that $CFG names to
      // /tmp/copy. The split is at the first line feed, so the path must not hold one.
      const std::size_t nl = arg.find('\n');
      // The name is a variable's name the test gives, never text from outside.
      text += "f=\"${" + arg.substr(nl + 1) + ":-}\"; if [ -f \"$f\" ]; then /bin/cat \"$f\" > " +
              sh_quote(arg.substr(0, nl)) + "; fi\n";
    }
    if (op == "calls-to") text += "/usr/bin/python3 -c " + sh_quote(kCallsJson) + " " + q + " \"$@\"\n";
    if (op == "answer") {
      // Only the first line feed separates the two, so the answer text may hold more of them,
      // while the expected arguments may not.
      const std::size_t nl = arg.find('\n');
      text += "if [ \"$*\" = " + sh_quote(arg.substr(0, nl)) + " ]; then printf '%s' " + sh_quote(arg.substr(nl + 1)) +
              "; exit 0; fi\n";
    }
    // pwd -P resolves symbolic links, so a test must compare with the real path. No line feed
    // follows it.
    if (op == "cwd-to") text += "printf '%s' \"$(pwd -P)\" > " + q + "\n";
    if (op == "env-to") {
      const std::size_t nl = arg.find('\n');
      text += "/usr/bin/python3 -c " + sh_quote(kEnvJson) + " " + sh_quote(arg.substr(0, nl)) + " " +
              sh_quote(arg.substr(nl + 1)) + "\n";
    }
    // printf with a fixed format keeps backslashes and percent signs in the line as they are; echo
    // in some shells would interpret backslashes.
    if (op == "out") text += "printf '%s\\n' " + q + "\n";
    if (op == "err") text += "printf '%s\\n' " + q + " >&2\n";
    if (op == "write") text += "printf '%s' " + q + "\n";
    // With the streams redirected, a reader of the runtime's output sees its end when the runtime
    // exits, although the sleep lives on. $! is the pid of that background sleep.
    if (op == "grandchild") text += "sleep 60 </dev/null >/dev/null 2>&1 &\necho $! > " + q + "\n";
    // Inherits the output pipes, so a reader that waits for their end can wait up to the full 60
    // seconds after the runtime has gone.
    if (op == "grandchild-holding") text += "sleep 60 &\necho $! > " + q + "\n";
    if (op == "tally") text += "echo x >> " + q + "\n";
    // The added '#' is a shell comment: the file's content changes, but its steps do not. The exit
    // on the same line keeps the first start from reading further.
    if (op == "pass-once") text += "if [ ! -e " + q + " ]; then : > " + q + "; echo '#' >> \"$0\"; exit 0; fi\n";
    // Compares whole arguments at any position, so --version=1 does not match --version.
    if (op == "done-on-arg") text += "for a in \"$@\"; do [ \"$a\" = " + q + " ] && exit 0; done\n";
    // exec lets sleep take over the shell's pid, so killing the runtime ends the sleep itself and
    // leaves no child behind.
    if (op == "hang") text += "exec /bin/sleep 300\n";
    if (op == "cat") text += "cat " + q + "\n";
    // tr turns each zero byte into an x, so a count of 3 prints xxx with no line feed.
    if (op == "fill-out") text += "head -c " + q + " /dev/zero | tr '\\0' x\n";
    if (op == "fill-err") text += "head -c " + q + " /dev/zero | tr '\\0' x >&2\n";
    // setsid in a background job is no group leader, so it needs no fork of
    // its own; the shell it starts leaves the writer behind, orphaned.
    if (op == "escaped-writer")
      text += "env -u TESSARYN_RUN_TAG setsid /bin/sh -c 'while printf x; do sleep 0.02; done & echo $! > \"$1\"' sh " +
              q + " &\n";
    if (op == "touch") text += ": > " + q + "\n";
    // 2400 rounds of 0.05 seconds make about 120 seconds. After that the script goes on as if the
    // file had appeared, so the test has to notice the difference itself.
    if (op == "wait-for")
      text += "i=0; while [ ! -e " + q + " ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done\n";
    // Milliseconds become fractional seconds: 250 gives "sleep 0.250000". This needs a sleep
    // command that accepts fractions, as the GNU one does.
    if (op == "sleep-ms") text += "sleep " + std::to_string(std::stoi(arg) / 1000.0) + "\n";
    if (op == "exit") text += "exit " + arg + "\n";
    // $$ is the shell itself, so the runtime ends by a signal and has no exit code of its own to
    // report.
    if (op == "killed") text += "kill -9 $$\n";
    if (op == "model-call") text += "/usr/bin/python3 -c " + sh_quote(kModelCall) + " " + q + "\n";
    // Looks at the first argument only, so "exec --version" goes on to the next steps.
    if (op == "version") text += "if [ \"$1\" = --version ]; then printf '%s\\n' " + q + "; exit 0; fi\n";
    // exec makes Python the runtime process: its exit code is the runtime's, and steps after this
    // one do not run.
    if (op == "codewhale-exec") text += "exec /usr/bin/python3 -c " + sh_quote(kCodewhaleExec) + " " + q + " \"$@\"\n";
    // The pid stays right after a later exec step, such as hang, since exec keeps it.
    if (op == "pid-to") text += "echo $$ > " + q + "\n";
    // A background job is no group leader, so setsid runs sleep in its own pid.
    if (op == "sleeper") text += "/bin/sleep 300 & echo $! > " + q + "\n";
    // The redirect covers standard output alone, so a reader of standard error still waits on this
    // sleep.
    if (op == "sleeper-stderr") text += "/bin/sleep 300 > /dev/null & echo $! > " + q + "\n";
    // The new session also means a new process group, so a signal sent to the runtime's group does
    // not reach this sleep.
    if (op == "detached") text += "setsid /bin/sleep 300 & echo $! > " + q + "\n";
    if (op == "detached-stderr") text += "setsid /bin/sleep 300 > /dev/null & echo $! > " + q + "\n";
  }
  write_script(path, text);
  return path;
}

}  // namespace tc::test
