/*
 * Starts the Python server as a host process and talks to it through files in a temporary folder.
 * The script goes in as script.json, the port comes back in a port file, and requests and
 * WebSocket events are read from line-by-line JSON logs. The constructor writes the script before
 * it starts the process and then waits for the port. With TLS on, the server uses a certificate
 * that is shared by the whole test program.
 */
#include "support/fake_workbench.h"

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tc::test {
namespace {

std::string python_program() {
  // Debian's interpreter when present: it is the one the setup script installs.
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

void run_openssl(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = run_on_host(argv, cwd);
  if (run.exit_code != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + run.stderr_text);
}

// Makes the authority first, then a server key with a signing request, then the certificate signed
// by that authority. The order matters, as each openssl call reads files the earlier ones left in
// `dir`.
TestCertificates make_certificates(const std::filesystem::path& dir) {
  // Marks the certificate as a server's and not an authority's, and names both hosts that
  // base_url() and alias_url() use by default.
  write_file(dir / "server.ext",
             "basicConstraints=CA:FALSE\n"
             "keyUsage=critical,digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\n"
             "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  // An RSA authority: Wine's certificate check rejects about one in a hundred
  // valid ECDSA signatures, so an EC authority made afresh fails by luck.
  run_openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
               "-subj", "/CN=tessaryn test CA",
               "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
              dir);
  run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
              dir);
  run_openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
               "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
              dir);
  return {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

}  // namespace

int wait_for_port_file(HostProcess& process, const std::filesystem::path& file, const std::string& what) {
  auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (!std::filesystem::exists(file)) {
    // Checked on each pass, so a server that dies early is reported with its reason at once and
    // not after the full time limit.
    if (std::string why; !process.running(why)) throw std::runtime_error(what + " exited: " + why);
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(what + " did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::stoi(read_file(file));
}

const TestCertificates& test_certificates() {
  // The folder is declared before the certificates so that it exists when they are made. Both are
  // built at the first call and kept until the program ends.
  static TempDir dir;
  static TestCertificates certs = make_certificates(dir.path());
  return certs;
}

FakeWorkbench::FakeWorkbench() : FakeWorkbench(Options{}) {}

FakeWorkbench::FakeWorkbench(Options options) : tls_(options.tls), host_(options.host), script_(options.script) {
  // A script that is not an object, such as null, becomes an empty one, so that set_route() can
  // add to it.
  if (!script_.is_object()) script_ = Json::object();
  set_script(script_);
  std::vector<std::string> argv = options.launcher;
  // The launcher's words come first, so it receives the interpreter and everything after it as its
  // own arguments; with no launcher the interpreter itself is started.
  argv.insert(argv.end(), {python_program(), TC_FAKE_SERVER, "--script", host_path(dir_ / "script.json"),
                           "--record", host_path(dir_ / "requests.jsonl"), "--port-file", host_path(dir_ / "port"),
                           "--host", host_, "--port", std::to_string(options.port)});
  if (tls_) {
    const auto& certs = test_certificates();
    argv.insert(argv.end(), {"--tls-cert", host_path(certs.cert_file), "--tls-key", host_path(certs.key_file)});
  }
  process_ = std::make_unique<HostProcess>(argv);
  port_ = wait_for_port_file(*process_, dir_ / "port", "the fake workbench");
}

// process_ is the last member and so is destroyed first, before the folder that holds the server's
// files.
FakeWorkbench::~FakeWorkbench() = default;

std::string FakeWorkbench::base_url() const {
  // Only the default loopback address is replaced under TLS; a host given in the options is used
  // as it is.
  const std::string host = tls_ && host_ == "127.0.0.1" ? tls_loopback_host() : host_;
  return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

std::string FakeWorkbench::alias_url() const {
  return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_);
}

std::map<std::string, std::string> FakeWorkbench::client_env() const {
  if (!tls_) return {};
  return trust_test_ca(ca_file());
}

void FakeWorkbench::set_script(const Json& script) {
  script_ = script;
  // Written aside and renamed, so the server never reads half a script.
  auto tmp = dir_ / "script.json.tmp";
  write_file(tmp, dump_pretty(script_));
  std::filesystem::rename(tmp, dir_ / "script.json");
}

// Changes one route in a copy of the current script and writes the whole script out again, so the
// other routes stay as they were. An earlier entry for the same route is replaced, and a "routes"
// value that is not an object is dropped.
void FakeWorkbench::set_route(const std::string& route, const Json& responses) {
  Json script = script_;
  if (!script.contains("routes") || !script["routes"].is_object()) script["routes"] = Json::object();
  script["routes"][route] = responses;
  set_script(script);
}

std::vector<Json> FakeWorkbench::requests() const {
  std::vector<Json> out;
  std::istringstream lines(read_file(dir_ / "requests.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    auto parsed = parse_json(line);
    // A bad record throws, so it cannot pass for a request that never came; ws_events() skips such
    // lines instead.
    if (!parsed) throw std::runtime_error("unreadable request record: " + line);
    out.push_back(std::move(*parsed));
  }
  return out;
}

std::vector<Json> FakeWorkbench::requests_to(const std::string& method, const std::string& path) const {
  std::vector<Json> out;
  // Method and path must match exactly, and a record without one of them counts as having an empty
  // string there.
  for (auto& r : requests())
    if (r.value("method", "") == method && r.value("path", "") == path) out.push_back(r);
  return out;
}

std::vector<Json> FakeWorkbench::ws_events(const std::string& kind) const {
  std::vector<Json> out;
  const auto log = dir_ / "ws-events.jsonl";
  // No log file means no events so far, which is not an error.
  if (!std::filesystem::exists(log)) return out;
  std::string text = read_file(log);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;  // a line still being written
    auto v = parse_json(std::string_view(text).substr(pos, end - pos));
    if (v && v->value("event", "") == kind) out.push_back(std::move(*v));
    pos = end + 1;
  }
  return out;
}

}  // namespace tc::test
