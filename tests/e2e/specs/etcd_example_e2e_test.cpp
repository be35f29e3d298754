// examples/specs/etcd.json through the real executable against a local etcd
// server: the query gives a plain prefix, the parameters built from it (its
// base64 and the base64 of its range end) make the gateway list exactly the
// keys under it.
#include <gtest/gtest.h>

#include "e2e/specs/spec_plugin.h"
#include "support/etcd_server.h"
#include "support/missing_peer.h"

namespace {

TEST(EtcdExample, KeysUnderAPrefixFromParametersBuiltFromIt) {
  std::string why;
  // app/a=1, app/b=2, and two neighbours outside the prefix app/: apple, app0.
  auto etcd = support::EtcdServer::Start({{"app/a", "1"}, {"app/b", "2"}, {"apple", "x"}, {"app0", "y"}}, &why);
  if (!etcd) PLUMA_SKIP_WITHOUT_PEER() << why;
  spece2e::SpecPlugin plugin(support::SourceDir() + "/examples/specs/etcd.json",
                             {{"PLUMA_SERVER_URL_ETCD", etcd->URL()}});
  ASSERT_TRUE(plugin.started()) << plugin.Stderr();
  plugin.Settings("{}", {});

  auto [status, message] = plugin.Health();
  EXPECT_EQ(status, 1) << message;

  {
    auto a = plugin.Query(R"({"queryType":"prefix","params":{"prefix":"app/"}})");
    ASSERT_EQ(a.error, "") << plugin.Stderr();
    ASSERT_EQ(a.frames.size(), 1u);
    const auto& f = a.frames[0];
    ASSERT_EQ(f.rows(), 2u);
    EXPECT_EQ(spece2e::Text((*f.column("key"))[0]), "\"app/a\"");
    EXPECT_EQ(spece2e::Text((*f.column("key"))[1]), "\"app/b\"");
    EXPECT_EQ(spece2e::Text((*f.column("value"))[1]), "\"2\"");
  }
  // Another prefix, another range: "app" takes in all four keys.
  {
    auto a = plugin.Query(R"({"queryType":"prefix","params":{"prefix":"app","limit":3}})");
    ASSERT_EQ(a.error, "") << plugin.Stderr();
    ASSERT_EQ(a.frames.size(), 1u);
    EXPECT_EQ(a.frames[0].rows(), 3u);
  }
  // Without a prefix the query fails before anything is sent.
  {
    auto a = plugin.Query(R"({"queryType":"prefix"})");
    EXPECT_NE(a.error.find("\"prefix\" parameter missing"), std::string::npos) << a.error;
  }
}

}  // namespace
