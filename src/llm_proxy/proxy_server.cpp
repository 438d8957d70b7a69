#include "llm_proxy/proxy_server.h"

namespace tc {

std::string LlmProxyHandle::address() const { return host + ":" + std::to_string(port); }

std::string llm_proxy_base_url(const LlmProxyHandle& handle) { return "http://" + handle.address() + "/v1"; }

Result<LlmProxyHandle> start_llm_proxy(const ConnectorLink&, std::int64_t, const std::string&) {
  return fail("local llm proxy is not available yet");
}

void stop_llm_proxy(const LlmProxyHandle& handle) {
  if (handle.running) handle.running->store(false);
}

}  // namespace tc
