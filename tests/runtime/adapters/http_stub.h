// A small HTTP server on 127.0.0.1 that answers every request with one fixed
// reply and records the request heads it received. It stands on the local
// model-call endpoint's sockets, so the same code serves both systems.
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "llm_proxy/tcp.h"

namespace tc::test {

class HttpStub {
 public:
  HttpStub(int status, std::string body) : status_(status), body_(std::move(body)) {
    auto listener = llm_proxy::TcpListener::bind_loopback();
    auto port = listener ? listener->local_port() : Result<std::uint16_t>(fail("no listener"));
    if (!port) throw std::runtime_error("cannot listen on 127.0.0.1");
    listener_ = std::move(*listener);
    port_ = *port;
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpStub() {
    // A connection of its own wakes the accept.
    stop_ = true;
    (void)llm_proxy::connect_loopback(port_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      auto c = listener_.accept();
      if (!c || stop_) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = c->read_some(buf, sizeof buf);
        if (!n || *n == 0) break;
        head.append(buf, *n);
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(head);
      }
      std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      (void)c->write_all(reply);
      c->close_gracefully(std::chrono::milliseconds(200), 65536);
    }
  }

  int status_;
  std::string body_;
  llm_proxy::TcpListener listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tc::test
