// examples/specs/oauth2.json through the real executable: the token comes
// from the local token endpoint (client credentials, with the spec's
// scope) and is sent with the query; the frame shows only its scheme.
#include <gtest/gtest.h>

#include "e2e/specs/spec_plugin.h"
#include "support/missing_peer.h"
#include "support/peers.h"

namespace {

TEST(OAuth2Example, FetchesATokenAndSendsIt) {
  support::TestServerOptions opts;
  opts.scopes = "read";
  std::string why;
  auto server = support::TestServer::Start(opts, &why);
  if (!server) PLUMA_SKIP_WITHOUT_PEER() << why;
  spece2e::SpecPlugin plugin(support::SourceDir() + "/examples/specs/oauth2.json",
                             {{"PLUMA_SERVER_URL_API", server->URL()}});
  ASSERT_TRUE(plugin.started()) << plugin.Stderr();
  plugin.Settings(R"({"variables":{"authServer":")" + server->URL() +
                      R"("},"services":{"secured":{"auth":{"clientId":"pluma-client"}}}})",
                  {{"secured.clientSecret", "pluma-client-secret"}});

  for (int i = 0; i < 2; ++i) {
    auto a = plugin.Query(R"({})");
    ASSERT_EQ(a.error, "") << plugin.Stderr();
    ASSERT_EQ(a.frames.size(), 1u);
    EXPECT_EQ(spece2e::Text((*a.frames[0].column("scheme"))[0]), "\"Bearer\"");
  }
  auto [status, message] = plugin.Health();
  EXPECT_EQ(status, 1) << message;
  // One token served both queries and the health check.
  EXPECT_NE(server->Stats().find("\"issued\": 1"), std::string::npos) << server->Stats();
  // The secret never reaches the plugin's log.
  EXPECT_EQ(plugin.Stderr().find("pluma-client-secret"), std::string::npos);

  // A wrong secret: the token endpoint refuses, the query fails downstream.
  plugin.Settings(R"({"variables":{"authServer":")" + server->URL() +
                      R"("},"services":{"secured":{"auth":{"clientId":"pluma-client"}}}})",
                  {{"secured.clientSecret", "wrong"}});
  auto a = plugin.Query(R"({})");
  EXPECT_NE(a.error.find("invalid_client"), std::string::npos) << a.error;
  EXPECT_EQ(a.errorSource, "downstream") << a.error;
  EXPECT_EQ(a.error.find("wrong"), std::string::npos) << a.error;
}

}  // namespace
