// A raw HTTP client for the local model-call endpoint, and the test's side of
// the connection: it reads the queued llm.request messages and routes answers
// the way the connection loop does.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/json.h"
#include "llm_proxy/pending_llm.h"
#include "llm_proxy/proxy_server.h"
#include "platform/network.h"
#include "server/link.h"

namespace tc::test {
using namespace tc::llm_proxy;

// Plain sockets, so that the test does not go through the code it tests.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    (void)platform::start_networking();
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // A hung proxy fails the test instead of hanging it.
#ifdef _WIN32
    DWORD limit = 30000;
#else
    timeval limit{30, 0};
#endif
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(socket_, bytes.data(), static_cast<int>(bytes.size()), kNoSignal);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdown_write() { ::shutdown(socket_, kShutWrite); }
  // Up to `n` bytes; 0 once the proxy has closed, -1 on an error.
  long read_some(char* out, std::size_t n) { return ::recv(socket_, out, static_cast<int>(n), 0); }
  // Nothing has arrived yet, and the proxy has not closed either.
  bool nothing_to_read() {
#ifdef _WIN32
    WSAPOLLFD ready{socket_, POLLRDNORM, 0};
    return WSAPoll(&ready, 1, 0) == 0;
#else
    pollfd ready{socket_, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 0;
#endif
  }
  // Everything until the proxy closes (or a read fails).
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      long n = read_some(buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  void close() {
    if (socket_ == kNoSocket) return;
#ifdef _WIN32
    ::closesocket(socket_);
#else
    ::close(socket_);
#endif
    socket_ = kNoSocket;
  }

 private:
#ifdef _WIN32
  using Socket = SOCKET;
  static constexpr Socket kNoSocket = INVALID_SOCKET;
  static constexpr int kNoSignal = 0;
  static constexpr int kShutWrite = SD_SEND;
#else
  using Socket = int;
  static constexpr Socket kNoSocket = -1;
  static constexpr int kNoSignal = MSG_NOSIGNAL;
  static constexpr int kShutWrite = SHUT_WR;
#endif
  Socket socket_ = kNoSocket;
  bool connected_ = false;
};

inline std::string http_request(std::string_view method, std::string_view path, std::string_view key,
                                std::string_view body) {
  std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!key.empty()) text += "Authorization: Bearer " + std::string(key) + "\r\n";
  text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  return text;
}

struct HttpReply {
  std::string status_line;
  std::string head;  // header lines, each ended by CR LF
  std::string body;
};

inline HttpReply split_reply(const std::string& raw) {
  HttpReply reply;
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    reply.body = raw;
    return reply;
  }
  auto line_end = raw.find("\r\n");
  reply.status_line = raw.substr(0, line_end);
  reply.head = raw.substr(line_end + 2, head_end + 2 - (line_end + 2));
  reply.body = raw.substr(head_end + 4);
  return reply;
}

inline Json body_json(const HttpReply& reply) {
  auto parsed = parse_json(reply.body);
  return parsed ? *parsed : Json("<not json: " + reply.body + ">");
}

// One connection's link whose writer queue the test reads, as the server would.
class FakeConnection {
 public:
  FakeConnection() : ends_(server::make_connector_link()), link_{ends_.link, std::make_shared<PendingLlmRegistry>()} {}

  const LlmLink& link() const { return link_; }
  PendingLlmRegistry& registry() { return *link_.pending; }

  // The next queued message, waiting for the proxy to queue it.
  std::optional<server::OutgoingMessage> next_outgoing() {
    return ends_.receiver.recv_timeout(std::chrono::seconds(30));
  }
  Json next_llm_request() {
    auto out = next_outgoing();
    if (!out) {
      ADD_FAILURE() << "no llm.request was queued";
      return Json::object();
    }
    auto parsed = parse_json(out->json_text);
    return parsed ? *parsed : Json::object();
  }
  bool nothing_queued() { return ends_.receiver.size() == 0; }
  void answer(const std::string& request_id, Json message) {
    message["request_id"] = request_id;
    EXPECT_TRUE(route_llm_response(registry(), message));
  }
  // What the connection loop does when its connection ends.
  void end() {
    ends_.receiver.close();
    release_all_llm_requests(registry(), "connection_closed", "connector websocket connection closed");
  }

 private:
  server::LinkEnds ends_;
  LlmLink link_;
};

// A started proxy, stopped when the test ends.
class RunningProxy {
 public:
  RunningProxy(const LlmLink& link, std::int64_t task_id, const std::string& command_id) {
    auto started = start_llm_proxy(link, task_id, command_id);
    EXPECT_TRUE(started) << (started ? "" : started.error().full());
    if (started) handle_ = *started;
  }
  ~RunningProxy() { stop_llm_proxy(handle_); }
  const LlmProxyHandle& handle() const { return handle_; }
  std::uint16_t port() const { return handle_.port; }
  const std::string& key() const { return handle_.proxy_key; }

  // Sends one request on a new connection; read the reply with read_all().
  std::unique_ptr<RawClient> send(const std::string& request_text) const {
    auto client = std::make_unique<RawClient>(port());
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(client->send(request_text));
    return client;
  }
  std::string exchange(const std::string& request_text) const { return send(request_text)->read_all(); }

 private:
  LlmProxyHandle handle_;
};

}  // namespace tc::test
