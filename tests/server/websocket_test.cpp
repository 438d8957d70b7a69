#include "server/websocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include "support/ws_fake.h"
#include "support/scoped_env.h"

namespace tc::server::ws {
namespace {

using namespace std::chrono_literals;
using test::FakeWsEndpoint;

// Long enough that a read which should have been woken would hang the test.
constexpr auto kForever = std::chrono::hours(1);

Frame next_frame(WebSocket& ws) {
  for (;;) {
    auto f = ws.read(10s);
    if (!f) throw std::runtime_error("read failed: " + f.error().full());
    if (f->kind != FrameKind::TimedOut) return *f;
  }
}

std::string read_error(WebSocket& ws) {
  for (;;) {
    auto f = ws.read(10s);
    if (!f) return f.error().full();
  }
}

std::unique_ptr<WebSocket> open(const std::string& url, const ConnectOptions& options = {}) {
  auto ws = WebSocket::connect(url, options);
  if (!ws) throw std::runtime_error("connect failed: " + ws.error().full());
  return std::move(*ws);
}

TEST(WsUrl, ParsesWsAndWss) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    int port;
    const char* target;
    const char* host_header;
  } cases[] = {
      {"ws://example.com", false, "example.com", 80, "/", "example.com"},
      {"wss://example.com/api/x?device_id=a&token=b", true, "example.com", 443, "/api/x?device_id=a&token=b",
       "example.com"},
      {"ws://127.0.0.1:8080/p#frag", false, "127.0.0.1", 8080, "/p", "127.0.0.1:8080"},
      {"wss://h:443?x=1", true, "h", 443, "/?x=1", "h"},
      {"ws://user:pa@ss@host:81/", false, "host", 81, "/", "host:81"},
      {"ws://[::1]:9000/a", false, "::1", 9000, "/a", "[::1]:9000"},
      {"ws://host:/a b", false, "host", 80, "/a%20b", "host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parse_ws_url(c.url);
    ASSERT_TRUE(u) << u.error().full();
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->host_header(), c.host_header);
  }
  for (const char* bad : {"WSS://example.com/?token=secret", "https://example.com", "ws://", "ws://:80/",
                          "ws://host:0/", "ws://host:65536/", "ws://host:12a/", "ws://[::1/", "ws://a b/"}) {
    SCOPED_TRACE(bad);
    auto u = parse_ws_url(bad);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().full().find("secret"), std::string::npos);
  }
}

TEST(WsUrl, ResolvesRedirectTargets) {
  auto base = *parse_ws_url("wss://srv:8443/api/coding/ws/connector?token=t");
  struct Case {
    const char* location;
    const char* expect;  // "tls host port target"
  } cases[] = {
      {"/other?x=1", "1 srv 8443 /other?x=1"},
      {"next", "1 srv 8443 /api/coding/ws/next"},
      {"?q=2", "1 srv 8443 /api/coding/ws/connector?q=2"},
      {"//elsewhere:99/z", "1 elsewhere 99 /z"},
      {"ws://plain/a", "0 plain 80 /a"},
      {"http://plain:81/a", "0 plain 81 /a"},
      {"HTTPS://sec/a#f", "1 sec 443 /a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto u = resolve_redirect(base, c.location);
    ASSERT_TRUE(u) << u.error().full();
    EXPECT_EQ(std::to_string(u->tls) + " " + u->host + " " + std::to_string(u->port) + " " + u->target, c.expect);
  }
  EXPECT_FALSE(resolve_redirect(base, "ftp://x/"));
  EXPECT_FALSE(resolve_redirect(base, "  "));
}

TEST(WebSocketClient, ExchangesFramesAndAnswersPings) {
  FakeWsEndpoint fake(Json{{"steps",
                            {{{"op", "ping"}, {"data", "p-123"}},
                             {{"op", "expect"}, {"kind", "pong"}, {"data", "p-123"}},
                             {{"op", "text"}, {"data", "hello \xc3\xa9"}},
                             {{"op", "binary"}, {"hex", "00ff10"}},
                             {{"op", "pong"}, {"data", "unasked"}},
                             {{"op", "expect"}, {"kind", "text"}, {"data", "from client"}},
                             {{"op", "close"}, {"code", 1000}, {"reason", "bye"}}}}});
  auto ws = open(fake.url("/api/coding/ws/connector?device_id=d&token=t"));

  Frame ping = next_frame(*ws);
  ASSERT_EQ(ping.kind, FrameKind::Ping);
  EXPECT_EQ(ping.payload, "p-123");
  ASSERT_TRUE(ws->send_pong(ping.payload));

  Frame text = next_frame(*ws);
  EXPECT_EQ(text.kind, FrameKind::Text);
  EXPECT_EQ(text.payload, "hello \xc3\xa9");
  Frame bin = next_frame(*ws);
  EXPECT_EQ(bin.kind, FrameKind::Binary);
  EXPECT_EQ(bin.payload, std::string("\x00\xff\x10", 3));
  Frame pong = next_frame(*ws);
  EXPECT_EQ(pong.kind, FrameKind::Pong);
  EXPECT_EQ(pong.payload, "unasked");

  ASSERT_TRUE(ws->send_text("from client"));
  Frame close = next_frame(*ws);
  EXPECT_EQ(close.kind, FrameKind::Close);
  EXPECT_EQ(close.close_code, 1000);
  EXPECT_EQ(close.payload, "bye");
  EXPECT_FALSE(ws->read(10ms)) << "a read after the close frame";

  auto ev = fake.wait_for([](auto& e) {
    return std::any_of(e.begin(), e.end(), [](auto& x) { return x.value("data", "") == "from client"; });
  });
  auto requests = fake.events_of("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["target"], "/api/coding/ws/connector?device_id=d&token=t");
  EXPECT_EQ(requests[0]["headers"]["host"], "127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_EQ(requests[0]["headers"]["sec-websocket-version"], "13");
  for (auto& e : fake.events_of("frame")) EXPECT_FALSE(e.contains("unmasked")) << e.dump();
}

TEST(WebSocketClient, KeepsPartialFramesAcrossTimeouts) {
  std::string big(70000, 'x');
  big.replace(0, 5, "start");
  // A text frame of 70000 bytes: its head, a part, and the rest only once
  // the client has timed out on the part and says so.
  FakeWsEndpoint fake(Json{{"steps",
                            {{{"op", "raw"}, {"hex", "817f0000000000011170"}},
                             {{"op", "raw"}, {"data", big.substr(0, 40000)}},
                             {{"op", "expect"}, {"data", "timed out"}},
                             {{"op", "raw"}, {"data", big.substr(40000)}},
                             {{"op", "frame"}, {"opcode", "text"}, {"fin", false}, {"data", "frag-a|"}},
                             {{"op", "ping"}, {"data", "between"}},
                             {{"op", "frame"}, {"opcode", "continuation"}, {"fin", false}, {"data", "frag-b|"}},
                             {{"op", "frame"},
                              {"opcode", "continuation"},
                              {"data", "frag-c"},
                              {"pieces", {1, 4}},
                              {"delay_ms", 100}}}}});
  auto ws = open(fake.url());
  fake.wait_for([](const std::vector<Json>& events) {
    return std::count_if(events.begin(), events.end(), [](const Json& e) { return e.value("opcode", "") == "raw"; }) == 2;
  });
  auto part = ws->read(20ms);
  ASSERT_TRUE(part) << part.error().full();
  EXPECT_EQ(part->kind, FrameKind::TimedOut);
  ASSERT_TRUE(ws->send_text("timed out"));
  Frame f = next_frame(*ws);
  EXPECT_EQ(f.kind, FrameKind::Text);
  EXPECT_EQ(f.payload, big);

  Frame ping = next_frame(*ws);
  EXPECT_EQ(ping.kind, FrameKind::Ping);
  EXPECT_EQ(ping.payload, "between");
  Frame joined;
  for (;;) {
    auto r = ws->read(20ms);
    ASSERT_TRUE(r) << r.error().full();
    if (r->kind != FrameKind::TimedOut) {
      joined = *r;
      break;
    }
  }
  EXPECT_EQ(joined.kind, FrameKind::Text);
  EXPECT_EQ(joined.payload, "frag-a|frag-b|frag-c");
}

TEST(WebSocketClient, SendsLargeMessagesWhole) {
  FakeWsEndpoint fake(Json{{"echo", true}});
  auto ws = open(fake.url());
  std::string big(300000, 'a');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('b' + i % 20);
  for (const std::string& msg : {std::string(), std::string(125, 'm'), std::string(126, 'n'),
                                 std::string(65535, 'o'), std::string(65536, 'p'), big}) {
    ASSERT_TRUE(ws->send_text(msg));
    Frame back = next_frame(*ws);
    EXPECT_EQ(back.kind, FrameKind::Text);
    EXPECT_EQ(back.payload.size(), msg.size());
    EXPECT_TRUE(back.payload == msg);
  }
}

TEST(WebSocketClient, ReportsEndsOfTheStream) {
  struct Case {
    const char* name;
    Json steps;
    const char* error;
  } cases[] = {
      {"drop without close frame", Json::array({{{"op", "text"}, {"data", "one"}}, {{"op", "drop"}}}),
       "websocket connection closed without a close frame"},
      {"drop mid-frame",
       Json::array({{{"op", "text"}, {"data", "one"}}, {{"op", "raw"}, {"hex", "817e0100616263"}}, {{"op", "drop"}}}),
       "websocket connection closed in the middle of a frame"},
#ifndef _WIN32  // Wine's recv takes a reset peer for a plain end of the stream (FIN)
      {"reset", Json::array({{{"op", "text"}, {"data", "one"}}, {{"op", "sleep"}, {"ms", 50}}, {{"op", "reset"}}}),
       "websocket read failed: Connection reset by peer (os error 104)"},
#endif
      {"masked frame", Json::array({{{"op", "text"}, {"data", "one"}}, {{"op", "frame"}, {"masked", true}}}),
       "websocket protocol error: masked frame from the server"},
      {"reserved bits", Json::array({{{"op", "text"}, {"data", "one"}}, {{"op", "frame"}, {"rsv", 4}}}),
       "websocket protocol error: reserved bits set"},
      {"unknown opcode", Json::array({{{"op", "text"}, {"data", "one"}}, {{"op", "frame"}, {"opcode", 3}}}),
       "websocket protocol error: unknown opcode"},
      {"stray continuation",
       Json::array({{{"op", "text"}, {"data", "one"}}, {{"op", "frame"}, {"opcode", "continuation"}}}),
       "websocket protocol error: continuation frame outside a fragmented message"},
      {"long ping", Json::array({{{"op", "text"}, {"data", "one"}}, {{"op", "ping"}, {"data", std::string(126, 'p')}}}),
       "websocket protocol error: control frame longer than 125 bytes"},
      {"invalid utf-8", Json::array({{{"op", "text"}, {"data", "one"}}, {{"op", "frame"}, {"hex", "c328"}}}),
       "websocket text message is not valid UTF-8"},
      {"too large", Json::array({{{"op", "text"}, {"data", "one"}}, {{"op", "raw"}, {"hex", "827f0000000100000000"}}}),
       "websocket message exceeds the limit of 1048576 bytes"},
  };
  Json connections = Json::array();
  for (const auto& c : cases) connections.push_back(Json{{"steps", c.steps}});
  FakeWsEndpoint fake(Json{{"connections", connections}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectOptions options;
    options.max_message_bytes = 1 << 20;
    auto ws = open(fake.url(), options);
    Frame first = next_frame(*ws);
    EXPECT_EQ(first.payload, "one");
    EXPECT_EQ(read_error(*ws), c.error);
    auto again = ws->read(10ms);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().full(), c.error);
    EXPECT_FALSE(ws->send_text("after the end"));
  }
}

TEST(WebSocketClient, FollowsAtMostThreeRedirects) {
  FakeWsEndpoint fake(Json{{"paths",
                            {{"/a", {{"redirect", {{"status", 302}, {"location", "b?step=2"}}}}},
                             {"/b", {{"redirect", {{"status", 301}, {"location", "ws://127.0.0.1:{port}/c"}}}}},
                             {"/c", {{"redirect", {{"status", 307}, {"location", "/d"}}}}},
                             {"/d", {{"steps", {{{"op", "text"}, {"data", "arrived"}}}}}},
                             {"/loop", {{"redirect", {{"status", 302}, {"location", "/loop"}}}}},
                             {"/refuse", {{"refuse", 403}}}}}});
  {
    auto ws = open(fake.url("/a?token=t"));
    EXPECT_EQ(ws->url().target, "/d");
    EXPECT_EQ(next_frame(*ws).payload, "arrived");
  }
  auto targets = [&] {
    std::vector<std::string> out;
    for (auto& e : fake.events_of("request")) out.push_back(e["target"]);
    return out;
  };
  EXPECT_EQ(targets(), (std::vector<std::string>{"/a?token=t", "/b?step=2", "/c", "/d"}));

  auto loop = WebSocket::connect(fake.url("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().full(), "websocket handshake redirected more than 3 times");
  EXPECT_EQ(targets().size(), 8u) << "one request and three redirects";

  auto refused = WebSocket::connect(fake.url("/refuse"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "websocket upgrade refused: HTTP 403 Forbidden");
}

TEST(WebSocketClient, ConnectFailuresNameTheHostOnly) {
  const int port = test::closed_local_port();
  auto r = WebSocket::connect("ws://127.0.0.1:" + std::to_string(port) + "/x?token=secret");
  ASSERT_FALSE(r);
  // "Connection refused (os error 111)" on Linux.
  EXPECT_EQ(r.error().full(), "failed to connect to 127.0.0.1:" + std::to_string(port) + ": " +
                                  system_os_error(test::connection_refused_code()).plain());
}

TEST(WebSocketClient, WakeEndsAPendingReadFromAnotherThread) {
  FakeWsEndpoint fake(Json::object());
  auto ws = open(fake.url());
  std::thread waker([w = ws->waker()] {
    std::this_thread::sleep_for(100ms);
    w->wake();
  });
  auto r = ws->read(kForever);
  waker.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, FrameKind::TimedOut);

  // A wake-up that comes before the read is not lost, and several count once.
  ws->wake();
  ws->wake();
  r = ws->read(kForever);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, FrameKind::TimedOut);
  r = ws->read(30ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, FrameKind::TimedOut);

  // Many producers against one reader: every wake-up burst ends a read.
  for (int round = 0; round < 200; ++round) {
    std::thread t([w = ws->waker()] { w->wake(); });
    auto got = ws->read(kForever);
    t.join();
    ASSERT_TRUE(got);
  }

  auto handle = ws->waker();
  ws.reset();
  handle->wake();  // the socket is gone; the handle still works
}

TEST(WebSocketClient, PingsAnIdleConnectionAndLeavesASilentOne) {
  // A pong has a period to come back: one that a loaded machine still meets.
  ConnectOptions options;
  options.idle_ping = 1s;
  {
    // A loop busy elsewhere for longer than the silence rule allows asks
    // again before it gives up: the server's answer keeps the connection.
    FakeWsEndpoint fake(Json::object());
    auto ws = open(fake.url(), options);
    std::this_thread::sleep_for(3500ms);
    int pongs = 0;
    for (auto until = std::chrono::steady_clock::now() + test::kHangLimit;
         pongs < 3 && std::chrono::steady_clock::now() < until;) {
      auto r = ws->read(50ms);
      ASSERT_TRUE(r) << r.error().full();
      pongs += r->kind == FrameKind::Pong;
    }
    EXPECT_GE(pongs, 3);
    for (auto& e : fake.events_of("frame")) EXPECT_EQ(e["opcode"], "ping") << e.dump();
  }
  {
    FakeWsEndpoint fake(Json{{"pongs", false}});
    auto ws = open(fake.url(), options);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_error(*ws), "websocket read failed: no frame from the server for 2 s");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(fake.events_of("frame").size(), 1u) << "one ping, unanswered";
    EXPECT_FALSE(ws->send_text("after the end"));
  }
}

class WebSocketTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new test::TestCa();
    good_ = new FakeWsEndpoint::Tls(ca_->issue("localhost", "DNS:localhost,IP:127.0.0.1"));
    wrong_ = new FakeWsEndpoint::Tls(ca_->issue("elsewhere", "DNS:elsewhere.example"));
  }
  static void TearDownTestSuite() {
    delete good_;
    delete wrong_;
    delete ca_;
  }
  void SetUp() override {
    for (const auto& [name, value] : test::trust_test_ca(ca_->ca_file())) trust_.set(name, value);
  }

  test::ScopedEnv trust_;

  static test::TestCa* ca_;
  static FakeWsEndpoint::Tls* good_;
  static FakeWsEndpoint::Tls* wrong_;
};
test::TestCa* WebSocketTls::ca_;
FakeWsEndpoint::Tls* WebSocketTls::good_;
FakeWsEndpoint::Tls* WebSocketTls::wrong_;

TEST_F(WebSocketTls, TalksOverTlsByNameAndAddress) {
  FakeWsEndpoint fake(Json{{"echo", true},
                           {"steps",
                            {{{"op", "ping"}, {"data", "tls-ping"}},
                             {{"op", "frame"}, {"data", std::string(20000, 'z')}, {"pieces", {1, 9000}}, {"delay_ms", 80}}}}},
                      *good_);
  // By address too where the system's check matches a certificate's IP
  // addresses (not under Wine).
  for (const std::string& host : std::set<std::string>{"localhost", test::tls_loopback_host()}) {
    SCOPED_TRACE(host);
    auto ws = open(fake.url("/t", host, true));
    Frame ping = next_frame(*ws);
    EXPECT_EQ(ping.kind, FrameKind::Ping);
    EXPECT_EQ(ping.payload, "tls-ping");
    ASSERT_TRUE(ws->send_pong(ping.payload));
    EXPECT_EQ(next_frame(*ws).payload, std::string(20000, 'z'));
    std::string big(100000, 'q');
    ASSERT_TRUE(ws->send_text(big));
    EXPECT_EQ(next_frame(*ws).payload, big);
  }
}

TEST_F(WebSocketTls, RefusesUntrustedOrMismatchedCertificates) {
  {
    FakeWsEndpoint fake(Json::object(), *wrong_);
    auto r = WebSocket::connect(fake.url("/", "127.0.0.1", true));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full().find("TLS handshake with 127.0.0.1 failed: certificate verify failed"),
              std::string::npos)
        << r.error().full();
  }
  {
    test::TestCa other;  // trusted by nobody
    FakeWsEndpoint fake(Json::object(), other.issue("localhost", "DNS:localhost,IP:127.0.0.1"));
    auto r = WebSocket::connect(fake.url("/", "localhost", true));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full().find("certificate verify failed"), std::string::npos) << r.error().full();
  }
}

TEST_F(WebSocketTls, FollowsARedirectFromWsToWss) {
  FakeWsEndpoint secure(Json{{"steps", {{{"op", "text"}, {"data", "secure"}}}}}, *good_);
  FakeWsEndpoint plain(
      Json{{"redirect", {{"status", 302}, {"location", "wss://localhost:" + std::to_string(secure.port()) + "/s"}}}});
  auto ws = open(plain.url("/start"));
  EXPECT_TRUE(ws->url().tls);
  EXPECT_EQ(next_frame(*ws).payload, "secure");
}

}  // namespace
}  // namespace tc::server::ws
