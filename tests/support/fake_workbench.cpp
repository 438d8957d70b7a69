#include "support/fake_workbench.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
  platform::SpawnOptions spawn;
  spawn.argv = {"openssl"};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.cwd = cwd.string();
  auto run = platform::run_captured(spawn);
  if (!run || !run->status.success())
    throw std::runtime_error("openssl " + args.front() + " failed: " +
                             (run ? run->stderr_text : run.error().full()));
}

TestCertificates make_certificates(const std::filesystem::path& dir) {
  write_file(dir / "server.ext",
             "basicConstraints=CA:FALSE\n"
             "keyUsage=critical,digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\n"
             "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=tessaryn test CA",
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

const TestCertificates& test_certificates() {
  static TempDir dir;
  static TestCertificates certs = make_certificates(dir.path());
  return certs;
}

int closed_local_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

FakeWorkbench::FakeWorkbench() : FakeWorkbench(Options{}) {}

FakeWorkbench::FakeWorkbench(Options options) : tls_(options.tls), script_(options.script) {
  if (!script_.is_object()) script_ = Json::object();
  set_script(script_);
  platform::SpawnOptions spawn;
  spawn.argv = {python_program(), TC_FAKE_SERVER, "--script", (dir_ / "script.json").string(),
                "--record", (dir_ / "requests.jsonl").string(), "--port-file", (dir_ / "port").string()};
  if (tls_) {
    const auto& certs = test_certificates();
    spawn.argv.insert(spawn.argv.end(),
                      {"--tls-cert", certs.cert_file.string(), "--tls-key", certs.key_file.string()});
  }
  spawn.stdout_mode = platform::StdioMode::Null;
  spawn.stderr_mode = platform::StdioMode::Inherit;
  auto child = platform::spawn_process(spawn);
  if (!child) throw std::runtime_error("cannot start the fake workbench: " + child.error().full());
  process_ = std::move(*child);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(dir_ / "port")) {
    auto ended = process_.try_wait();
    if (ended && *ended) throw std::runtime_error("the fake workbench exited: " + (*ended)->text());
    if (std::chrono::steady_clock::now() > deadline) {
      process_.kill_group();
      (void)process_.wait();
      throw std::runtime_error("the fake workbench did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  port_ = std::stoi(read_file(dir_ / "port"));
}

FakeWorkbench::~FakeWorkbench() {
  process_.kill_group();
  (void)process_.wait();
}

std::string FakeWorkbench::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string FakeWorkbench::alias_url() const {
  return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_);
}

std::map<std::string, std::string> FakeWorkbench::client_env() const {
  return {{"SSL_CERT_FILE", ca_file().string()}};
}

void FakeWorkbench::set_script(const Json& script) {
  script_ = script;
  // Written aside and renamed, so the server never reads half a script.
  auto tmp = dir_ / "script.json.tmp";
  write_file(tmp, dump_pretty(script_));
  std::filesystem::rename(tmp, dir_ / "script.json");
}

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
    if (!parsed) throw std::runtime_error("unreadable request record: " + line);
    out.push_back(std::move(*parsed));
  }
  return out;
}

std::vector<Json> FakeWorkbench::requests_to(const std::string& method, const std::string& path) const {
  std::vector<Json> out;
  for (auto& r : requests())
    if (r.value("method", "") == method && r.value("path", "") == path) out.push_back(r);
  return out;
}

}  // namespace tc::test
