// The fake workbench server (tests/fake/workbench.py) as a test fixture.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/harness.h"
#include "support/host.h"

namespace tc::test {

// A test certificate authority and a server certificate it signed for
// 127.0.0.1 and localhost; made once per test program with the openssl tool.
struct TestCertificates {
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};
const TestCertificates& test_certificates();

// The port a fake started on the host writes to `file` once it listens,
// waited for up to kHangLimit; throws, naming `what`, when it ends first or never
// writes it.
int wait_for_port_file(HostProcess& process, const std::filesystem::path& file, const std::string& what);

class FakeWorkbench {
 public:
  struct Options {
    bool tls = false;
    // {"routes": {...}}: see the top of workbench.py.
    Json script = Json::object();
    // Where it listens: another address (one in a network namespace, say)
    // and a fixed port (0: any free one).
    std::string host = "127.0.0.1";
    int port = 0;
    // A program that runs the server, before its own command line (e.g.
    // {"ip", "netns", "exec", NAME}).
    std::vector<std::string> launcher;
  };

  FakeWorkbench();
  explicit FakeWorkbench(Options options);
  ~FakeWorkbench();
  FakeWorkbench(const FakeWorkbench&) = delete;
  FakeWorkbench& operator=(const FakeWorkbench&) = delete;

  int port() const { return port_; }
  bool tls() const { return tls_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" (or the host it was
  // given; "https://localhost:PORT" on Windows, see tls_loopback_host).
  std::string base_url() const;
  // The same server under the host name "localhost" (another host to a client).
  std::string alias_url() const;
  // The test authority that signed the server's certificate.
  const std::filesystem::path& ca_file() const { return test_certificates().ca_file; }
  // What a client needs to trust the fake over TLS (see trust_test_ca):
  // SSL_CERT_FILE on Linux; on Windows the authority is put into the
  // user's store and nothing is returned. Nothing for plain HTTP.
  std::map<std::string, std::string> client_env() const;

  // Replaces the whole script; the server picks it up at its next request.
  void set_script(const Json& script);
  // Sets one route ("POST /path") to a response or a list of responses.
  void set_route(const std::string& route, const Json& responses);

  // Every request received so far, oldest first.
  std::vector<Json> requests() const;
  // Those with this method and path.
  std::vector<Json> requests_to(const std::string& method, const std::string& path) const;
  // The WebSocket endpoint's events of this kind ("request", "frame",
  // "sent", "disconnected" ...) in its default log, oldest first; scripts
  // that name their own "log" are not seen here.
  std::vector<Json> ws_events(const std::string& kind) const;

 private:
  TempDir dir_;
  bool tls_ = false;
  std::string host_;
  int port_ = 0;
  Json script_;
  std::unique_ptr<HostProcess> process_;
};

}  // namespace tc::test
