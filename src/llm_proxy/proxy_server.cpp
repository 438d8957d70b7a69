// Threads of one local model-call proxy:
// - the accept loop: one detached thread per proxy, started by
//   start_llm_proxy. It takes connections in the order the system delivers
//   them, reads the running flag after every accept, and ends (closing the
//   listener) on the first accept after stop_llm_proxy.
// - one detached handler thread per accepted connection, which reads the
//   request, relays it and writes the reply. At most kLlmProxyMaxConnections are
//   served at once: when all are busy, the accept loop holds the connection
//   it has just accepted until a handler ends, and later ones wait in the
//   listener's backlog.
// A client must send its whole request head within kHeadDeadline, so idle
// or trickling connections cannot hold a slot for long. A handler serves its
// request to the end even after the proxy was stopped. Everything the
// threads share lives in one ProxyShared, released by whichever ends last.
#include "llm_proxy/proxy_server.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "common/crypto.h"
#include "common/log.h"
#include "llm_proxy/proxy_request.h"
#include "llm_proxy/relay.h"
#include "llm_proxy/response_writers.h"
#include "llm_proxy/tcp.h"
#include "platform/thread.h"

namespace tc::llm_proxy {
namespace {

constexpr std::chrono::seconds kReadTimeout{15};
constexpr std::chrono::seconds kHeadDeadline{5};
constexpr std::size_t kReadPiece = 4096;
// After the reply: how long and how much of a client's unread input we drop
// before closing, so that it still gets to read the reply.
constexpr std::chrono::milliseconds kLingerWait{1000};
constexpr std::size_t kLingerBytes = 1u << 20;
// A failing accept (such as running out of descriptors) fails again at once.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// What the accept loop and the handlers share.
struct ProxyShared {
  LlmLink link;
  std::string command_id;
  std::int64_t task_id = 0;
  std::string proxy_key;

  std::mutex mutex;
  std::condition_variable slot_freed;
  std::size_t serving = 0;

  void take_slot() {
    std::unique_lock lock(mutex);
    slot_freed.wait(lock, [&] { return serving < kLlmProxyMaxConnections; });
    ++serving;
  }
  void release_slot() {
    {
      std::lock_guard lock(mutex);
      --serving;
    }
    slot_freed.notify_one();
  }
};

// Everything the accept loop owns.
struct LlmProxyServer {
  std::shared_ptr<ProxyShared> shared;
  TcpListener listener;
  std::shared_ptr<std::atomic<bool>> running;
};

std::string make_proxy_key() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string key;
  while (key.size() < 14) {
    unsigned char bytes[32];
    random_bytes(bytes, sizeof bytes);
    for (unsigned char b : bytes) {
      // 248 is the largest multiple of 62 below 256: no letter is drawn more often.
      if (b < 248 && key.size() < 14) key.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return key;
}

// One read of the head, waiting no longer than the head may still take.
[[nodiscard]] Result<std::size_t> read_head_piece(TcpStream& conn, char* piece, std::size_t n,
                                    std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
  if (left.count() > 0) {
    TC_TRY(conn.set_read_timeout(std::min<milliseconds>(left, kReadTimeout)));
    auto got = conn.read_some(piece, n);
    // The system's clock for a read time-out may end it a little before
    // ours reaches the deadline (Windows does), so a time-out is the deadline.
    if (got || (!conn.read_timed_out() && steady_clock::now() < deadline)) return got;
  }
  return fail("request headers not received within " + std::to_string(kHeadDeadline.count()) + " seconds");
}

[[nodiscard]] Result<void> handle_llm_proxy_connection(TcpStream& conn, const LlmLink& link, std::int64_t task_id,
                                         const std::string& command_id, const std::string& proxy_key) {
  const auto head_deadline = std::chrono::steady_clock::now() + kHeadDeadline;
  std::string buffer;
  char piece[kReadPiece];
  std::size_t head_end = 0;
  for (;;) {
    TC_ASSIGN(std::size_t got, read_head_piece(conn, piece, sizeof piece, head_deadline));
    if (got == 0) return fail("client closed before request headers");
    buffer.append(piece, got);
    if (auto end = find_head_end(buffer)) {
      head_end = *end;
      break;
    }
    if (buffer.size() > kLlmProxyMaxHeadBytes) return fail("request headers too large");
  }
  TC_ASSIGN(LlmProxyRequestHead head, parse_request_head(std::string_view(buffer).substr(0, head_end)));

  if (!bearer_key_matches(head.authorization, proxy_key))
    return write_json_response(conn, 401, error_body("missing or invalid local llm proxy key"));
  if (head.content_length > kLlmProxyMaxBodyBytes)
    return write_json_response(conn, 413,
                               error_body("request body too large: " + std::to_string(head.content_length) +
                                          " bytes, the limit is " + std::to_string(kLlmProxyMaxBodyBytes)));

  TC_TRY(conn.set_read_timeout(kReadTimeout));
  const std::size_t body_start = head_end + 4;
  const std::size_t body_end = body_start + static_cast<std::size_t>(head.content_length);
  bool cut_short = false;
  while (buffer.size() < body_end) {
    TC_ASSIGN(std::size_t got, conn.read_some(piece, std::min(sizeof piece, body_end - buffer.size())));
    if (got == 0) {
      cut_short = true;
      break;
    }
    buffer.append(piece, got);
  }
  // A body the client stopped sending is no body; a part of it is never used.
  LlmProxyRequest request{std::move(head.method), std::move(head.path),
                          cut_short ? std::string() : buffer.substr(body_start, body_end - body_start)};
  buffer.clear();

  if (!is_chat_completions_request(request.method, request.path))
    return write_json_response(conn, 404, error_body("not found"));

  TC_ASSIGN(Json body, parse_chat_body(request.body));
  request.body.clear();
  return relay_llm_request(conn, std::move(body), link, task_id, command_id);
}

void serve_connection(TcpStream& conn, const ProxyShared& shared) {
  auto served = handle_llm_proxy_connection(conn, shared.link, shared.task_id, shared.command_id, shared.proxy_key);
  if (!served) (void)write_json_response(conn, 500, error_body(served.error().plain()));
  conn.close_gracefully(kLingerWait, kLingerBytes);
}

void start_handler(TcpStream conn, const std::shared_ptr<ProxyShared>& shared) {
  shared->take_slot();
  auto slot = std::make_shared<TcpStream>(std::move(conn));
  try {
    platform::start_detached([slot, shared] {
      try {
        serve_connection(*slot, *shared);
      } catch (const std::exception& e) {
        write_stderr_line(std::string("local llm proxy connection failed: ") + e.what());
      } catch (...) {
        write_stderr_line("local llm proxy connection failed");
      }
      slot->close();
      shared->release_slot();
    });
  } catch (const std::exception& e) {
    shared->release_slot();
    (void)write_json_response(*slot, 503, error_body(std::string("local llm proxy is out of threads: ") + e.what()));
    slot->close_gracefully(kLingerWait, kLingerBytes);
  }
}

void serve_llm_proxy(LlmProxyServer server) {
  for (;;) {
    auto conn = server.listener.accept();
    if (!server.running->load()) return;
    if (!conn) {
      write_stderr_line("local llm proxy accept error: " + conn.error().full());
      std::this_thread::sleep_for(kAcceptErrorPause);
      continue;
    }
    start_handler(std::move(*conn), server.shared);
  }
}

}  // namespace

std::string LlmProxyHandle::address() const { return host + ":" + std::to_string(port); }

std::string llm_proxy_base_url(const LlmProxyHandle& handle) { return "http://" + handle.address() + "/v1"; }

Result<LlmProxyHandle> start_llm_proxy(const LlmLink& link, std::int64_t task_id,
                                       const std::string& command_id) {
  auto shared = std::make_shared<ProxyShared>();
  shared->link = link;
  shared->command_id = command_id;
  shared->task_id = task_id;
  TC_ASSIGN_CTX(TcpListener listener, TcpListener::bind_loopback(), "failed to bind local llm proxy");
  TC_ASSIGN_CTX(std::uint16_t port, listener.local_port(), "failed to read local llm proxy addr");
  auto running = std::make_shared<std::atomic<bool>>(true);
  LlmProxyHandle handle{"127.0.0.1", port, running, make_proxy_key()};
  shared->proxy_key = handle.proxy_key;
  try {
    platform::start_detached([server = LlmProxyServer{std::move(shared), std::move(listener), running}]() mutable {
      try {
        serve_llm_proxy(std::move(server));
      } catch (const std::exception& e) {
        write_stderr_line(std::string("local llm proxy stopped: ") + e.what());
      } catch (...) {
        write_stderr_line("local llm proxy stopped");
      }
    });
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("failed to start local llm proxy thread"));
  }
  return handle;
}

void stop_llm_proxy(const LlmProxyHandle& handle) {
  if (!handle.running) return;
  (void)handle.running->exchange(false);
  // Wakes a thread waiting in accept; it then finds the flag cleared and ends.
  (void)connect_loopback(handle.port);
}

}  // namespace tc::llm_proxy
