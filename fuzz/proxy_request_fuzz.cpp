// The local model-call proxy's request head and body readers.
#include "common/json.h"
#include "fuzz.h"
#include "llm_proxy/proxy_request.h"

// The return values of the head readers are dropped: for those calls the run looks for crashes and
// sanitizer reports alone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = tc::fuzz::with_deep_form(data, size);
  std::string_view text = in.text;
  // A head, then the body after the first blank line.
  tc::llm_proxy::find_head_end(text);
  auto blank = text.find("\r\n\r\n");
  // Without a blank line the whole input serves as head and as body, so both readers still run.
  std::string_view head = blank == std::string_view::npos ? text : text.substr(0, blank);
  auto parsed = tc::llm_proxy::parse_request_head(head);
  if (parsed) {
    tc::llm_proxy::is_chat_completions_request(parsed->method, parsed->path);
    tc::llm_proxy::bearer_key_matches(parsed->authorization, "key-123");
  }
  tc::llm_proxy::parse_content_length(head);
  std::string_view body = blank == std::string_view::npos ? text : text.substr(blank + 4);
  // The deep form wraps the whole input after its first two bytes, head included, and is empty for
  // inputs under two bytes.
  for (std::string_view b : {body, std::string_view(in.deep)}) {
    auto chat = tc::llm_proxy::parse_chat_body(b);
    if (chat) tc::dump_compact(*chat);
    else tc::fuzz::check(chat.error().plain() == "invalid chat/completions json", "one message for a bad body");
  }
  return 0;
}
