#include "support/harness.h"
#include "support/scripted_runtime.h"

namespace tc::test {
namespace {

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

}  // namespace

RuntimeScript& RuntimeScript::add(std::string op, const std::filesystem::path& file) {
  return add(std::move(op), file.string());
}

std::filesystem::path write_runtime(const std::filesystem::path& path, const RuntimeScript& script) {
  std::string text = "#!/bin/sh\n";
  for (const auto& [op, arg] : script.steps()) {
    const std::string q = sh_quote(arg);
    if (op == "args-to") text += "printf '%s\\n' \"$@\" > " + q + "\n";
    if (op == "stdin-to") text += "cat > " + q + "\n";
    if (op == "out") text += "printf '%s\\n' " + q + "\n";
    if (op == "err") text += "printf '%s\\n' " + q + " >&2\n";
    if (op == "write") text += "printf '%s' " + q + "\n";
    if (op == "grandchild") text += "sleep 60 </dev/null >/dev/null 2>&1 &\necho $! > " + q + "\n";
    if (op == "grandchild-holding") text += "sleep 60 &\necho $! > " + q + "\n";
    if (op == "tally") text += "echo x >> " + q + "\n";
    if (op == "pass-once") text += "if [ ! -e " + q + " ]; then : > " + q + "; echo '#' >> \"$0\"; exit 0; fi\n";
    if (op == "done-on-arg") text += "for a in \"$@\"; do [ \"$a\" = " + q + " ] && exit 0; done\n";
    if (op == "hang") text += "exec /bin/sleep 30\n";
    if (op == "cat") text += "cat " + q + "\n";
    if (op == "touch") text += ": > " + q + "\n";
    if (op == "sleep-ms") text += "sleep " + std::to_string(std::stoi(arg) / 1000.0) + "\n";
    if (op == "exit") text += "exit " + arg + "\n";
    if (op == "model-call") text += "/usr/bin/python3 -c " + sh_quote(kModelCall) + " " + q + "\n";
    if (op == "pid-to") text += "echo $$ > " + q + "\n";
    // A background job is no group leader, so setsid runs sleep in its own pid.
    if (op == "sleeper") text += "/bin/sleep 300 & echo $! > " + q + "\n";
    if (op == "detached") text += "setsid /bin/sleep 300 & echo $! > " + q + "\n";
    if (op == "detached-stderr") text += "setsid /bin/sleep 300 > /dev/null & echo $! > " + q + "\n";
  }
  write_script(path, text);
  return path;
}

}  // namespace tc::test
