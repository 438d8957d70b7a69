// The scripted WebSocket endpoint (tests/fake/ws_endpoint.py) run as its own
// listener on 127.0.0.1, and a throw-away certificate authority for wss.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/process.h"
#include "support/harness.h"

namespace tc::test {

// Runs the endpoint script as a child process and reads back what it logs. The constructor returns
// only after the child has printed its port, so url() is usable at once. The log sits in the
// object's own temporary folder, and events(), events_of() and wait_for() read it afresh at each
// look, so they can follow the child while it runs.
class FakeWsEndpoint {
 public:
  struct Tls {
    std::filesystem::path cert, key;
  };

  FakeWsEndpoint(const Json& script, std::optional<Tls> tls = std::nullopt) {
    log_ = dir_ / "ws-log.jsonl";
    platform::SpawnOptions o;
    o.argv = {"python3", (test::source_dir() / "tests/fake/ws_endpoint.py").string(), "--script",
              dump_compact(script), "--log", log_.string()};
    if (tls) {
      o.argv.insert(o.argv.end(), {"--cert", tls->cert.string(), "--key", tls->key.string()});
    }
    o.stderr_mode = platform::StdioMode::Inherit;
    auto child = platform::spawn_process(o);
    if (!child) throw std::runtime_error("cannot start the fake endpoint: " + child.error().full());
    child_ = std::move(*child);
    std::string line;
    // The child's first output line is the signal that it listens, and it may arrive in several
    // reads. The port is the number after the first space: a line "x 8080" gives 8080. With no
    // space, find() + 1 wraps to 0 and the number is read from the start.
    while (line.find('\n') == std::string::npos) {
      char buf[256];
      auto n = child_.stdout_pipe().read_for(buf, sizeof buf, std::chrono::seconds(20));
      // A failed read and a read that brings no value both count as not starting; a read of zero
      // bytes means the child closed its output.
      if (!n || !*n) throw std::runtime_error("fake endpoint did not start");
      if (**n == 0) throw std::runtime_error("fake endpoint ended before listening");
      line.append(buf, **n);
    }
    port_ = std::stoi(line.substr(line.find(' ') + 1));
  }

  ~FakeWsEndpoint() {
    // The whole group is killed before the wait, which would otherwise block on a server that does
    // not end by itself.
    child_.kill_group();
    (void)child_.wait();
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
      // A complete line that is not valid JSON is skipped without an error.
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

  // Waits (up to a minute) until the log satisfies `ready`; returns the events then.
  std::vector<Json> wait_for(const std::function<bool(const std::vector<Json>&)>& ready) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto ev = events();
      // The condition is tested before the clock, so the log is judged at least once. On a timeout
      // the events are returned as they are, without an exception, so the caller still has to
      // assert on them.
      if (ready(ev) || std::chrono::steady_clock::now() > until) return ev;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  TempDir dir_;
  std::filesystem::path log_;
  platform::ChildProcess child_;
  int port_ = 0;
};

// A certificate authority made with the openssl command, and server
// certificates it signs.
class TestCa {
 public:
  // The key is written without a passphrase (-nodes), so that openssl does not stop to ask for
  // one.
  TestCa() {
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=Connector Test CA"});
  }

  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }

  // A server certificate for the given subjectAltName list, e.g. "DNS:localhost,IP:127.0.0.1".
  FakeWsEndpoint::Tls issue(const std::string& name, const std::string& san) {
    // The names go into an extension file because signing a request with "openssl x509 -req" does
    // not by default carry over extensions from the request. `name` is also the stem of the files
    // made here, so issuing the same name twice overwrites the first certificate and key.
    write_file(dir_ / (name + ".ext"), "subjectAltName=" + san + "\n");
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/CN=" + name});
    run({"openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
         "-CAcreateserial", "-out", path(name + ".pem"), "-days", "2", "-extfile", path(name + ".ext")});
    return {dir_ / (name + ".pem"), dir_ / (name + ".key")};
  }

 private:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static void run(std::vector<std::string> argv) {
    platform::SpawnOptions o;
    o.argv = std::move(argv);
    auto r = platform::run_captured(o);
    if (!r || !r->status.success())
      throw std::runtime_error("openssl failed: " + (r ? r->stderr_text : r.error().full()));
  }
  TempDir dir_;
};

}  // namespace tc::test
