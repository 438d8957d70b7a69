// The HTTPS client's trust on Windows: the system's certificate store.
#include "server/http_client.h"

#include <gtest/gtest.h>

#include "support/server_test_util.h"
#include "support/ws_fake.h"
#include "support/fake_workbench.h"

namespace tc {
using namespace tc::server;
namespace {

using test::FakeWorkbench;
using test::ScopedEnv;
using test::token_post;

// The trust comes first: the system's chain engine reads the store once per
// process, at the first certificate it checks.
TEST(HttpClient, TrustsTheSystemStore) {
  FakeWorkbench fake({.tls = true});
  ScopedEnv env(test::no_proxy_env());
  EXPECT_TRUE(fake.client_env().empty()) << "the authority goes into the user's Root store";
  {
    // An authority the store does not know; SSL_CERT_FILE means nothing here.
    test::TestCa other;
    test::FakeWsEndpoint stranger(Json::object(), other.issue("localhost", "DNS:localhost"));
    ScopedEnv ca({{"SSL_CERT_FILE", other.ca_file().string()}});
    auto r = HttpClient().send(token_post("https://localhost:" + std::to_string(stranger.port()) + "/x"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full().find("certificate"), std::string::npos) << r.error().full();
  }
  auto r = HttpClient().send(token_post(fake.base_url() + "/api/coding/workspaces"));
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(fake.requests().size(), 1u);
}

}  // namespace
}  // namespace tc
