// The scripted WebSocket endpoint (tests/fake/ws_endpoint.py) run as its own
// listener on 127.0.0.1, and a throw-away certificate authority for wss. Both
// run on the Linux side (HostProcess, run_on_host), so the same fixtures serve
// a test under Wine; the endpoint's port comes through a port file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support/fake_workbench.h"
#include "support/harness.h"
#include "support/host.h"

namespace tc::test {

class FakeWsEndpoint {
 public:
  struct Tls {
    std::filesystem::path cert, key;
  };

  FakeWsEndpoint(const Json& script, std::optional<Tls> tls = std::nullopt) {
    log_ = dir_ / "ws-log.jsonl";
    write_file(dir_ / "script.json", dump_compact(script));
    std::vector<std::string> argv = {"python3", host_path(source_dir() / "tests/fake/ws_endpoint.py"),
                                     "--script", host_path(dir_ / "script.json"), "--log", host_path(log_),
                                     "--port-file", host_path(dir_ / "port")};
    if (tls) argv.insert(argv.end(), {"--cert", host_path(tls->cert), "--key", host_path(tls->key)});
    process_ = std::make_unique<HostProcess>(argv);
    port_ = wait_for_port_file(*process_, dir_ / "port", "the fake endpoint");
  }

  int port() const { return port_; }
  std::string url(const std::string& target = "/", const std::string& host = "127.0.0.1",
                  bool tls = false) const {
    return (tls ? "wss://" : "ws://") + host + ":" + std::to_string(port_) + target;
  }

  std::vector<Json> events() const {
    std::vector<Json> out;
    std::string text = read_file(log_);
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) break;  // a line still being written
      if (auto v = parse_json(std::string_view(text).substr(pos, end - pos))) out.push_back(*v);
      pos = end + 1;
    }
    return out;
  }

  std::vector<Json> events_of(const std::string& kind) const {
    std::vector<Json> out;
    for (auto& e : events())
      if (e.value("event", "") == kind) out.push_back(e);
    return out;
  }

  // Waits (up to kHangLimit) until the log satisfies `ready`; returns the events then.
  std::vector<Json> wait_for(const std::function<bool(const std::vector<Json>&)>& ready) const {
    auto until = std::chrono::steady_clock::now() + kHangLimit;
    for (;;) {
      auto ev = events();
      if (ready(ev) || std::chrono::steady_clock::now() > until) return ev;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  TempDir dir_;
  std::filesystem::path log_;
  std::unique_ptr<HostProcess> process_;
  int port_ = 0;
};

// A certificate authority made with the openssl command, and server
// certificates it signs. The authority's key is RSA: Wine's certificate check
// rejects about one in a hundred valid ECDSA signatures.
class TestCa {
 public:
  TestCa() {
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days",
         "2", "-subj", "/CN=Connector Test CA"});
  }

  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }

  // A server certificate for the given subjectAltName list, e.g. "DNS:localhost,IP:127.0.0.1".
  FakeWsEndpoint::Tls issue(const std::string& name, const std::string& san) {
    write_file(dir_ / (name + ".ext"), "subjectAltName=" + san + "\n");
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
    run({"openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext"});
    return {dir_ / (name + ".pem"), dir_ / (name + ".key")};
  }

 private:
  // In the authority's folder, so that the file names are the same text on both sides.
  void run(const std::vector<std::string>& argv) const {
    auto r = run_on_host(argv, dir_.path());
    if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.stderr_text);
  }
  TempDir dir_;
};

}  // namespace tc::test
