/*
 * Carries out the connector's login, sync and emit commands against the workbench server. Login
 * cleans up the server address, takes a token as given or trades a pairing code for one, and saves
 * the result before the caller's configuration changes. Sync passes its arguments on to the device
 * sync, while emit posts one event to a task and needs both a server address and a token in the
 * configuration. A failing step ends its command and becomes the command's result.
 */
#include "server/commands.h"

#include "common/log.h"
#include "server/api.h"
#include "server/device_identity.h"
#include "server/http_client.h"
#include "server/registration.h"
#include "server/rest.h"

namespace tc {
namespace {

// Matches Unicode's White_Space property, so a no-break space (0xA0) or an ideographic space
// (0x3000) pasted around a value is trimmed like an ASCII blank.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence starting at `i`; 0 length when ill-formed.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // The lead byte gives the length; a continuation byte (0x80 to 0xBF) cannot start a sequence and
  // yields 0.
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0, 0};
  // Keeps only the lead byte's payload bits: for E3 80 80 the mask is 0x0F, leaving 3, and two
  // shifts by 6 make 0x3000.
  char32_t c = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    auto n = static_cast<unsigned char>(s[i + k]);
    if ((n & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (n & 0x3F);
  }
  return {c, len};
}

// Length of the white-space character that ends at `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // Tries starts one to four bytes back until a sequence ends exactly at `end`. For E3 80 80 the
  // first two tries land on continuation bytes and the third matches.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    auto [c, n] = decode_at(s, end - len);
    if (n == len) return is_white_space(c) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto [c, n] = decode_at(text, start);
    if (n == 0 || !is_white_space(c)) break;
    start += n;
  }
  std::size_t end = text.size();
  // For text that is all white space `start` has already reached the end, so this loop is skipped
  // and the result is empty.
  while (end > start) {
    std::size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(start, end - start);
}

Result<void> run_login_command(const std::filesystem::path& config_path, ConnectorConfig& config,
                               const LoginArgs& args) {
  std::string_view server = trim_whitespace(args.server);
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  if (server.empty()) return fail("server cannot be empty");

  // Changes are made on a copy, so a failed exchange or save leaves the
  // caller's configuration as it was.
  ConnectorConfig updated = config;
  updated.server_url = std::string(server);
  updated.device_label = args.device_label ? *args.device_label : default_device_label();
  // A token wins over a pairing code; with neither, the token copied from the old configuration
  // stays.
  if (args.token) {
    updated.token = *args.token;
  } else if (args.pairing_code) {
    TC_ASSIGN(std::string token,
              exchange_pairing_code(*updated.server_url, std::string(trim_whitespace(*args.pairing_code)),
                                    updated.device_id, *updated.device_label));
    updated.token = std::move(token);
  }
  TC_TRY(save_config(config_path, updated));
  config = std::move(updated);
  // Reads the label from `config`, since `updated` has just been moved from.
  write_stdout("paired " + *config.device_label + "\n");
  return {};
}

Result<void> run_sync_command(const ConnectorConfig& config, const connector_cmd::Sync& args,
                              const RuntimeProbe& probe) {
  return sync_device(config, args.dry_run, false, probe);
}

Json build_emit_body(const EmitArgs& args) {
  Json payload = Json::object();
  payload["role"] = "connector";
  payload["content"] = args.content;
  payload["source"] = kConnectorClientName;
  Json body = Json::object();
  body["event_type"] = args.event_type;
  body["payload"] = std::move(payload);
  // The key is present even without a status, then holding null.
  body["status"] = args.status ? Json(*args.status) : Json(nullptr);
  return body;
}

Result<void> run_emit_command(const ConnectorConfig& config, const EmitArgs& args) {
  if (!config.server_url) return fail("connector is not paired; run tessaryn-connector login first");
  if (!config.token) return fail("connector has no token; run tessaryn-connector login --token <token>");
  HttpClient client;
  std::string url = *config.server_url + "/api/coding/tasks/" + std::to_string(args.task_id) + "/events";
  TC_TRY(post_json_with_token(client, *config.token, url, build_emit_body(args)));
  write_stdout("emitted event to task " + std::to_string(args.task_id) + "\n");
  return {};
}

}  // namespace tc
