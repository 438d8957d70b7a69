// The loopback chat-completions endpoint one runtime run talks to. Every
// accepted request is relayed to the server over the run's connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "llm_proxy/pending_llm.h"

namespace tc::llm_proxy {

// Connections one proxy serves at once; later ones wait in the listener's backlog.
inline constexpr std::size_t kLlmProxyMaxConnections = 32;

// What the adapter keeps to stop its proxy. The key is a credential: it goes
// to the runtime as its API key and is never printed.
struct LlmProxyHandle {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  // Shared with the proxy thread; true while it is to serve.
  std::shared_ptr<std::atomic<bool>> running;
  std::string proxy_key;

  // "127.0.0.1:{port}"
  std::string address() const;
};

// Binds 127.0.0.1 on a free port, makes a new 14-character key and starts the
// proxy's detached accept thread; each connection is then served on a thread
// of its own, and every one of them keeps a copy of `link` while it runs.
// Errors: "failed to bind local llm proxy", "failed to read local llm proxy
// addr" (over the socket error), or a failure to start the thread.
[[nodiscard]] Result<LlmProxyHandle> start_llm_proxy(const LlmLink& link, std::int64_t task_id,
                                       const std::string& command_id);

// Clears the running flag and connects once to wake the listener. Never
// waits for the threads; requests being served are answered first.
void stop_llm_proxy(const LlmProxyHandle& handle);

// "http://{address}/v1", the base URL the runtime is given.
std::string llm_proxy_base_url(const LlmProxyHandle& handle);

}  // namespace tc::llm_proxy
