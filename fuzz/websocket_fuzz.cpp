// The WebSocket client's frame decoder, its handshake reader and the parse
// of each text message, through a real connection: a listener on 127.0.0.1
// answers the handshake and then sends the input as the server's bytes.
//
// First byte: bit 0 set, the rest of the input is the whole answer to the
// handshake instead; bits 1-2 pick the message size limit; bit 3 set, the
// rest goes out as one text frame, wrapped deep in arrays or objects first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/json.h"
#include "fuzz.h"
#include "server/websocket.h"

namespace {

std::string accept_key(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha1(), nullptr);
  unsigned char b64[64];
  int len = EVP_EncodeBlock(b64, digest, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(len));
}

class Peer {
 public:
  Peer() {
    ::signal(SIGPIPE, SIG_IGN);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      tc::fuzz::broken("cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  int port() const { return port_; }
  void set(std::string bytes, bool whole_answer) {
    std::lock_guard lock(mutex_);
    bytes_ = std::move(bytes);
    whole_answer_ = whole_answer;
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string out;
      {
        std::lock_guard lock(mutex_);
        if (whole_answer_) {
          out = bytes_;
        } else {
          std::string key;
          if (auto at = request.find("Sec-WebSocket-Key: "); at != std::string::npos)
            key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
          out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + accept_key(key) + "\r\n\r\n" + bytes_;
        }
      }
      std::string_view rest(out);
      while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(fd, SHUT_WR);
      // Until the client is done, so that nothing it has not read yet is thrown away.
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::string bytes_;
  bool whole_answer_ = false;
};

// One unmasked final text frame, as a server sends it.
std::string text_frame(std::string_view payload) {
  std::string f(1, '\x81');
  std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    f.push_back(126);
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF));
  }
  return f.append(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Peer peer;
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The URL readers on their own.
  (void)tc::server::ws::parse_ws_url(rest);
  if (auto base = tc::server::ws::parse_ws_url("ws://127.0.0.1:1/a/b?c")) (void)tc::server::ws::resolve_redirect(*base, rest);

  std::string bytes(rest);
  if (data[0] & 8) {
    auto in = tc::fuzz::with_deep_form(data + 1, size - 1);
    bytes = text_frame(in.deep.empty() ? in.text : std::string_view(in.deep));
  }
  peer.set(std::move(bytes), data[0] & 1);
  tc::server::ws::ConnectOptions options;
  options.max_redirects = 0;  // never to wherever the input points
  options.handshake_timeout = std::chrono::seconds(5);
  const std::size_t limits[] = {std::size_t{64} << 20, 125, 1, 70000};
  options.max_message_bytes = limits[(data[0] >> 1) & 3];
  auto socket = tc::server::ws::WebSocket::connect("ws://127.0.0.1:" + std::to_string(peer.port()) + "/fuzz", options);
  if (!socket) return 0;
  for (int frames = 0; frames < 10000; ++frames) {
    auto frame = (*socket)->read(std::chrono::seconds(5));
    if (!frame || frame->kind == tc::server::ws::FrameKind::TimedOut) break;
    if (frame->kind == tc::server::ws::FrameKind::Text) {
      // As the connection does with every text message.
      auto message = tc::parse_json(frame->payload);
      if (message) {
        tc::fuzz::check(tc::json_nesting_depth(frame->payload) <= tc::kMaxJsonDepth, "nothing too deep is parsed");
        tc::dump_compact(*message);
      }
    }
    if (frame->kind == tc::server::ws::FrameKind::Close) break;
  }
  return 0;
}
