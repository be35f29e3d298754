// Host configuration, feature toggles and user agents.
#include <gtest/gtest.h>

#include "backend/useragent/useragent.h"
#include "config/vantora_cfg.h"

using config::VantoraCfg;

TEST(VantoraCfg, FeatureToggles) {
  VantoraCfg a(config::ConfigMap{{"VT_INSTANCE_FEATURE_TOGGLES_ENABLE", "a,b"}});
  EXPECT_TRUE(a.FeatureToggles().IsEnabled("a"));
  EXPECT_TRUE(a.FeatureToggles().IsEnabled("b"));
  VantoraCfg b(config::ConfigMap{{"VT_INSTANCE_FEATURE_TOGGLES_ENABLE", "a, b"}});
  EXPECT_FALSE(b.FeatureToggles().IsEnabled("b"));
  EXPECT_TRUE(b.FeatureToggles().IsEnabled(" b"));
  EXPECT_FALSE(b.FeatureToggleEnabled("b"));
  EXPECT_TRUE(b.FeatureToggleEnabled(" b"));
}

TEST(VantoraCfg, EqualAndDiff) {
  VantoraCfg empty1, empty2;
  EXPECT_TRUE(config::Equal(&empty1, &empty2));
  EXPECT_FALSE(config::Equal(&empty1, nullptr));
  VantoraCfg x(config::ConfigMap{{"k1", "v"}, {"k2", "w"}}), y(config::ConfigMap{{"k1", "v"}, {"k3", "w"}});
  EXPECT_EQ(config::Diff(&x, &y), (std::vector<std::string>{"k2", "k3"}));
}

TEST(VantoraCfg, ProxyAndHash) {
  VantoraCfg upper(config::ConfigMap{{"VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "TRUE"}});
  EXPECT_FALSE(upper.Proxy().value().has_value());
  VantoraCfg on(config::ConfigMap{{"VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                 {"VT_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "nope"}});
  EXPECT_EQ(on.Proxy().error().Message(),
            "parsing VT_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE, value must be a boolean: invalid boolean \"nope\"");
  VantoraCfg notPem(config::ConfigMap{{"VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", "garbage"}});
  EXPECT_EQ(notPem.ProxyHash(), "");
  VantoraCfg pem(config::ConfigMap{{"VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL",
                   "-----BEGIN PRIVATE KEY-----\nAAECAwQF\n-----END PRIVATE KEY-----\n"}});
  EXPECT_EQ(pem.ProxyHash(), "AwQF");
}

TEST(VantoraCfg, Getters) {
  VantoraCfg c(config::ConfigMap{{"VT_CONCURRENT_QUERY_COUNT", "x"}, {"VT_RESPONSE_LIMIT", "12"}, {"VT_SQL_MAX_OPEN_CONNS_DEFAULT", "1"}});
  EXPECT_EQ(c.ConcurrentQueryCount().error().Message(), "ConcurrentQueryCount cannot be converted to integer");
  EXPECT_EQ(c.ResponseLimit(), 12);
  EXPECT_EQ(c.SQL().error().Message(), "SQLDatasourceMaxIdleConnsDefault not set in config");
  EXPECT_EQ(VantoraCfg().UserFacingDefaultError().error().Message(), "UserFacingDefaultError not set in config");
}

TEST(UserAgent, Parse) {
  auto ua = useragent::Parse("Vantora/10.1.0-pre (linux; amd64)");
  ASSERT_TRUE(ua.ok());
  EXPECT_EQ(ua->VantoraVersion(), "10.1.0-pre");
  EXPECT_EQ(ua->OS(), "linux");
  EXPECT_EQ(ua->Arch(), "amd64");
  EXPECT_EQ(ua->String(), "Vantora/10.1.0-pre (linux; amd64)");
  EXPECT_EQ(useragent::Parse("Vantora/10.1 (linux; amd64)").error().Message(), "invalid user agent format");
}
