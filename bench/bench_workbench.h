// A fake workbench in the benchmark's own process: REST requests answer
// 200 {"ok":true}, the connector's WebSocket gets its handshake, pings their
// pongs, and every text frame goes to the benchmark's callback on the
// connection's reading thread. Written in C++ and stamping each frame when its
// last byte was read, so that the apparatus adds next to nothing to the
// delays it measures.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "platform/process.h"

inline std::int64_t mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline std::string server_frame(int opcode, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF));
  }
  out.append(payload);
  return out;
}

inline std::string accept_key(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  return tc::base64_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

inline std::string header(const std::string& head, const std::string& name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto pos = lower.find("\r\n" + name + ":");
  if (pos == std::string::npos) return "";
  pos += name.size() + 3;
  auto end = head.find("\r\n", pos);
  std::string v = head.substr(pos, end - pos);
  v.erase(0, v.find_first_not_of(' '));
  v.erase(v.find_last_not_of(' ') + 1);
  return v;
}

inline std::string text_member(std::string_view json, std::string_view key) {
  std::string needle = "\"" + std::string(key) + "\":\"";
  auto pos = json.find(needle);
  if (pos == std::string_view::npos) return "";
  pos += needle.size();
  return std::string(json.substr(pos, json.find('"', pos) - pos));
}

// A buffered reader over one accepted socket.
struct Conn {
  int fd;
  std::string in;
  std::size_t pos = 0;
  std::int64_t read_ns = 0;  // when the last recv returned

  bool fill() {
    if (pos > 0 && pos == in.size()) {
      in.clear();
      pos = 0;
    } else if (pos > (1u << 20)) {
      in.erase(0, pos);
      pos = 0;
    }
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      read_ns = mono_ns();
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }
  std::optional<std::string> http_head() {
    for (;;) {
      auto end = in.find("\r\n\r\n", pos);
      if (end != std::string::npos) {
        std::string head = in.substr(pos, end + 4 - pos);
        pos = end + 4;
        return head;
      }
      if (!fill()) return std::nullopt;
    }
  }
  // Drops n bytes without holding more than one read of them.
  bool skip(std::size_t n) {
    while (n > 0) {
      if (pos == in.size() && !fill()) return false;
      std::size_t take = std::min(n, in.size() - pos);
      pos += take;
      n -= take;
    }
    return true;
  }
  // The next client frame: its opcode, its first `keep` bytes unmasked (the
  // rest is skipped), its whole length, and when its last byte was read.
  bool frame(int& opcode, std::string& payload, std::size_t& length, std::int64_t& last_byte_ns,
             std::size_t keep = std::numeric_limits<std::size_t>::max()) {
    for (;;) {
      std::size_t have = in.size() - pos;
      if (have >= 2) {
        const auto* p = reinterpret_cast<const unsigned char*>(in.data() + pos);
        std::size_t len = p[1] & 0x7F, head = 2;
        if (len == 126) {
          if (have < 4) goto more;
          len = (std::size_t{p[2]} << 8) | p[3];
          head = 4;
        } else if (len == 127) {
          if (have < 10) goto more;
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
          head = 10;
        }
        bool masked = p[1] & 0x80;
        std::size_t kept = std::min(len, keep), start = head + (masked ? 4 : 0);
        if (have >= start + kept) {
          opcode = p[0] & 0x0F;
          length = len;
          payload.assign(in.data() + pos + start, kept);
          if (masked)
            for (std::size_t i = 0; i < kept; ++i) payload[i] = static_cast<char>(payload[i] ^ p[head + (i & 3)]);
          pos += start + kept;
          if (!skip(len - kept)) return false;
          last_byte_ns = read_ns;
          return true;
        }
      }
    more:
      if (!fill()) return false;
    }
  }
};

// The writing side of one WebSocket connection. Replies from its reading
// thread and messages from the benchmark's thread go out as whole frames.
class WsLink {
 public:
  explicit WsLink(int fd) : fd_(fd) {}
  bool send(int opcode, std::string_view payload) {
    std::string frame = server_frame(opcode, payload);
    std::lock_guard lock(mutex_);
    return fd_ >= 0 && send_all(fd_, frame);
  }
  bool text(std::string_view payload) { return send(1, payload); }
  bool close(std::uint16_t code) {
    const char status[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return send(8, std::string_view(status, 2));
  }
  void detach() {
    std::lock_guard lock(mutex_);
    fd_ = -1;
  }

 private:
  std::mutex mutex_;
  int fd_;
};

// A text frame from the connector, as the callback sees it.
struct WsText {
  std::string_view text;    // the payload, or its first `keep` bytes
  std::size_t bytes;        // the payload's whole length
  std::int64_t read_ns;     // CLOCK_MONOTONIC when its last byte was read
};

class FakeServer {
 public:
  using OnText = std::function<void(const WsText&, WsLink&)>;

  // `keep`: how much of a text frame's payload is unmasked and handed on.
  explicit FakeServer(OnText on_text, std::size_t keep = std::numeric_limits<std::size_t>::max())
      : on_text_(std::move(on_text)), keep_(keep) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~FakeServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    accept_thread_.join();
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
  }
  int port() const { return port_; }
  // The latest WebSocket connection, for messages not sent as a reply; null
  // before the first.
  std::shared_ptr<WsLink> link() {
    std::lock_guard lock(mutex_);
    return link_;
  }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      threads_.emplace_back([this, fd] {
        // The fake stands for a server on another machine: its own waits for
        // a processor are not the connector's.
        tc::platform::favour_thread_latency();
        serve(fd);
        ::close(fd);
      });
    }
  }

  void serve(int fd) {
    Conn c{fd};
    for (;;) {
      auto head = c.http_head();
      if (!head) return;
      if (head->find("GET /api/coding/ws/connector") == 0) {
        std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " +
                            accept_key(header(*head, "sec-websocket-key")) + "\r\n\r\n";
        if (!send_all(fd, reply)) return;
        auto link = std::make_shared<WsLink>(fd);
        {
          std::lock_guard lock(mutex_);
          link_ = link;
        }
        websocket(c, *link);
        link->detach();
        return;
      }
      std::string length = header(*head, "content-length");
      if (!length.empty() && !c.skip(static_cast<std::size_t>(std::stoul(length)))) return;
      if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}"))
        return;
    }
  }

  void websocket(Conn& c, WsLink& link) {
    int opcode = 0;
    std::string payload;
    std::size_t length = 0;
    std::int64_t read_ns = 0;
    while (c.frame(opcode, payload, length, read_ns, keep_)) {
      if (opcode == 8) return;
      if (opcode == 9) {
        link.send(10, payload);
        continue;
      }
      if (opcode == 1) on_text_(WsText{payload, length, read_ns}, link);
    }
  }

  OnText on_text_;
  std::size_t keep_;
  int listen_fd_ = -1, port_ = 0;
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::shared_ptr<WsLink> link_;
};
