// The HTTPS client's trust on Linux: the certificate stores OpenSSL is told of.
#include "server/http_client.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/server_test_util.h"
#include "support/fake_workbench.h"

namespace tc {
using namespace tc::server;
namespace {

using test::FakeWorkbench;
using test::ScopedEnv;
using test::token_post;

TEST(HttpClient, TrustsOnlyTheConfiguredCertificateStore) {
  FakeWorkbench fake({.tls = true});
  ScopedEnv env(test::no_proxy_env());
  {
    // The system store does not know the test authority.
    auto r = HttpClient().send(token_post(fake.base_url() + "/api/coding/workspaces"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full().find("certificate"), std::string::npos) << r.error().full();
  }
  {
    // SSL_CERT_DIR: a hashed folder holding the authority.
    test::TempDir certs;
    platform::SpawnOptions spawn;
    spawn.argv = {"openssl", "x509", "-hash", "-noout", "-in", fake.ca_file().string()};
    auto hash = platform::run_captured(spawn);
    ASSERT_TRUE(hash && hash->status.success());
    std::string name = hash->stdout_text.substr(0, hash->stdout_text.find('\n')) + ".0";
    std::filesystem::copy_file(fake.ca_file(), certs / name);
    ScopedEnv dir({{"SSL_CERT_DIR", certs.path().string()}});
    auto r = HttpClient().send(token_post(fake.base_url() + "/api/coding/workspaces"));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(fake.requests().size(), 1u);
}

}  // namespace
}  // namespace tc
