// The server's URLs, all made from the one stored server URL.
#include "server/server_url.h"

#include <gtest/gtest.h>

namespace tc {
using namespace tc::server;
namespace {

TEST(ServerUrl, EveryUrlComesFromTheOneBase) {
  struct Case {
    const char* server;
    const char* rest;     // rest_url(server, "/api/x")
    const char* ws;       // connector_ws_url up to its query
    const char* gateway;  // llm_gateway_base_url
  } cases[] = {
      {"https://h.example//", "https://h.example/api/x", "wss://h.example", "https://h.example"},
      {" http://h:8080/ \t", "http://h:8080/api/x", "ws://h:8080", "http://h:8080"},
      // A scheme is read in any case; the WebSocket's is written in lower case.
      {"HTTPS://h", "HTTPS://h/api/x", "wss://h", "HTTPS://h"},
      {"Http://h", "Http://h/api/x", "ws://h", "Http://h"},
      {"WSS://h", "WSS://h/api/x", "wss://h", "WSS://h"},
      {"ftp://h", "ftp://h/api/x", "ftp://h", "ftp://h"},
      {"https:h", "https:h/api/x", "https:h", "https:h"},
      {"https://h/base/", "https://h/base/api/x", "wss://h/base", "https://h/base"},
      {"http://[::1]:9/", "http://[::1]:9/api/x", "ws://[::1]:9", "http://[::1]:9"},
      // User information reaches the server's own calls, never a runtime.
      {"http://user:pass@127.0.0.1:9", "http://user:pass@127.0.0.1:9/api/x", "ws://user:pass@127.0.0.1:9",
       "http://127.0.0.1:9"},
      {"https://u:p@ss@[::1]:443/b", "https://u:p@ss@[::1]:443/b/api/x", "wss://u:p@ss@[::1]:443/b", "https://[::1]:443/b"},
      {"https://h/a@b", "https://h/a@b/api/x", "wss://h/a@b", "https://h/a@b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    config::ConnectorConfig config;
    config.server_url = c.server;
    config.device_id = "d";
    config.token = "t";
    EXPECT_EQ(rest_url(c.server, "/api/x"), c.rest);
    EXPECT_EQ(connector_ws_url(config), std::string(c.ws) + "/api/coding/ws/connector?device_id=d&token=t");
    EXPECT_EQ(llm_gateway_base_url(config.server_url).value(), std::string(c.gateway) + "/api/coding/llm-gateway/v1");
  }
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>(" \t")})
    EXPECT_EQ(llm_gateway_base_url(none).error().full(), "connector has no server_url for Oskel LLM Gateway");
}

TEST(ServerUrl, WebSocketUrlQueryAndItsShownForm) {
  config::ConnectorConfig c;
  c.device_id = "dev 1";
  c.token = "a/b+c";
  struct Case {
    std::optional<std::string> server;
    std::optional<std::string> label;
    const char* url;
  } cases[] = {
      {"https://h.example//", std::nullopt, "wss://h.example/api/coding/ws/connector?device_id=dev%201&token=a%2Fb%2Bc"},
      {"http://h:8080", "", "ws://h:8080/api/coding/ws/connector?device_id=dev%201&token=a%2Fb%2Bc&label="},
      {"HTTPS://h", "Ünï", "wss://h/api/coding/ws/connector?device_id=dev%201&token=a%2Fb%2Bc&label=%C3%9Cn%C3%AF"},
  };
  for (const auto& k : cases) {
    c.server_url = k.server;
    c.device_label = k.label;
    EXPECT_EQ(connector_ws_url(c), k.url);
  }
  EXPECT_EQ(shown_ws_url("wss://u:p@h/api/coding/ws/connector?device_id=d&token=secret&label=x"),
            "wss://<redacted>@h/api/coding/ws/connector?device_id=d&token=<redacted>&label=x");
}

TEST(ServerUrl, PairingChecksPresenceOnly) {
  config::ConnectorConfig c;
  EXPECT_EQ(check_paired(c).error().full(), "connector is not paired; run tessaryn-connector login first");
  c.server_url = "";
  EXPECT_EQ(check_paired(c).error().full(), "connector has no token; run tessaryn-connector login --token <token>");
  c.token = "";
  EXPECT_TRUE(check_paired(c));
}

}  // namespace
}  // namespace tc
