// Proxy options from data source settings, host configuration and the
// environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/proxy/env.h"
#include "backend/proxy/settings.h"
#include "config/vantora_cfg.h"
#include "peers.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;

// Uid, name and type are fixed because the tests below compare against them. secure is passed on
// as a pointer, so a caller's map has to outlive the returned settings.
DataSourceSettings ds(std::string json, const std::map<std::string, std::string>* secure = nullptr) {
  return DataSourceSettings{"ds-uid", "My DS", "vantora-pluma-datasource", std::move(json), secure};
}

// Each input must succeed with an empty optional, not fail: empty text and JSON null count as no
// settings, and the string "true" and the number 1 are not coerced to a boolean.
TEST(ProxyOptions, OffUnlessEnabledIsTheBooleanTrue) {
  for (const char* json : {"", "{}", R"({"enableSecureSocksProxy":"true"})", R"({"enableSecureSocksProxy":false})",
                           R"({"enableSecureSocksProxy":1})", "null"}) {
    auto o = ProxyOptions(ds(json), std::nullopt);
    ASSERT_TRUE(o.ok()) << json;
    EXPECT_FALSE(o->has_value()) << json;
  }
}

// Numbers lose their fraction, so 2.9 becomes 2s and not 3s. A keepAlive of the wrong type gives
// 0s, which differs from leaving it out: that yields the 30s default checked in the next test.
TEST(ProxyOptions, FieldsFromSettings) {
  std::map<std::string, std::string> secure{{"secureSocksProxyPassword", "s3cret"}};
  ClientCfg cfg;
  cfg.ProxyAddress = "127.0.0.1:1";
  auto o = ProxyOptions(ds(R"({"enableSecureSocksProxy":true,"secureSocksProxyUsername":"bob","timeout":2.9,"keepAlive":"5"})",
                           &secure),
                        cfg);
  ASSERT_TRUE(o.ok());
  ASSERT_TRUE(o->has_value());
  const Options& p = **o;
  EXPECT_TRUE(p.Enabled);
  EXPECT_EQ(p.DatasourceName, "My DS");
  EXPECT_EQ(p.DatasourceType, "vantora-pluma-datasource");
  EXPECT_EQ(p.Auth->Username, "bob");
  EXPECT_EQ(p.Auth->Password, "s3cret");
  EXPECT_EQ(p.Timeouts->Timeout, 2s);     // truncated
  EXPECT_EQ(p.Timeouts->KeepAlive, 0s);   // present but not a number
  EXPECT_EQ(p.ClientCfg, cfg);
}

// With only the enabling flag set, the user name falls back to the data source uid and the
// password to empty, while a null secure map is accepted. Passing nullopt as client configuration
// still yields options.
TEST(ProxyOptions, DefaultsAndUIDAsUser) {
  auto o = ProxyOptions(ds(R"({"enableSecureSocksProxy":true})"), std::nullopt);
  ASSERT_TRUE(o.ok() && o->has_value());
  EXPECT_EQ((*o)->Auth->Username, "ds-uid");
  EXPECT_EQ((*o)->Auth->Password, "");
  EXPECT_EQ((*o)->Timeouts->Timeout, 30s);
  EXPECT_EQ((*o)->Timeouts->KeepAlive, 30s);
  EXPECT_FALSE((*o)->ClientCfg.has_value());
}

// Malformed text and a top-level array are errors, although null is accepted above. A user name of
// the wrong type is an error too, unlike a mistyped keepAlive, which just becomes zero.
TEST(ProxyOptions, Errors) {
  EXPECT_FALSE(ProxyOptions(ds("{not json"), std::nullopt).ok());
  auto arr = ProxyOptions(ds("[1]"), std::nullopt);
  ASSERT_FALSE(arr.ok());
  EXPECT_EQ(arr.error().Message(), "json: cannot unmarshal array into value of type map[string]interface {}");
  auto user = ProxyOptions(ds(R"({"enableSecureSocksProxy":true,"secureSocksProxyUsername":7})"), std::nullopt);
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().Message(), "secureSocksProxyUsername must be a string");
}

TEST(ProxyOptions, FromContextTakesTheHostConfiguration) {
  // Certificates are given here as values, not file paths, and the root list is split at commas:
  // "A,B" must arrive as two entries in that order.
  auto cfg = std::make_shared<config::VantoraCfg>(config::ConfigMap{
      {config::kProxyEnabled, "true"},
      {config::kProxyAddress, "127.0.0.1:9"},
      {config::kProxyServerName, "proxy.test"},
      {config::kProxyRootCAVals, "A,B"},
      {config::kProxyClientCertVal, "C"},
      {config::kProxyClientKeyVal, "K"},
  });
  auto ctx = config::WithVantoraConfig(base::Context::Background(), cfg);
  auto o = ProxyOptionsFromContext(ctx, ds(R"({"enableSecureSocksProxy":true})"));
  ASSERT_TRUE(o.ok() && o->has_value());
  const ClientCfg& c = *(*o)->ClientCfg;
  EXPECT_EQ(c.ProxyAddress, "127.0.0.1:9");
  EXPECT_EQ(c.ServerName, "proxy.test");
  EXPECT_EQ(c.RootCAsVals, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(c.ClientCertVal, "C");
  EXPECT_EQ(c.ClientKeyVal, "K");

  // A host that has the proxy off gives options without client configuration.
  auto off = ProxyOptionsFromContext(base::Context::Background(), ds(R"({"enableSecureSocksProxy":true})"));
  ASSERT_TRUE(off.ok() && off->has_value());
  EXPECT_FALSE((*off)->ClientCfg.has_value());

  // Host configuration errors are passed on.
  auto bad = std::make_shared<config::VantoraCfg>(config::ConfigMap{{config::kProxyEnabled, "true"},
                                                                    {config::kProxyAllowInsecure, "maybe"}});
  // "maybe" is no boolean, so the call must fail even though the data source settings are valid.
  EXPECT_FALSE(ProxyOptionsFromContext(config::WithVantoraConfig(base::Context::Background(), bad),
                                       ds(R"({"enableSecureSocksProxy":true})"))
                   .ok());
}

// Environment variables belong to the whole process. Clearing them before each test keeps the
// developer's shell from changing the results, and clearing them afterwards keeps one test's
// values from reaching the next.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* k : {config::kProxyEnabled, config::kProxyAddress, config::kProxyAllowInsecure,
                          config::kProxyClientCert, config::kProxyClientKey, config::kProxyRootCA,
                          config::kProxyServerName})
      ::unsetenv(k);
  }
};

// The steps build on each other: variables set earlier stay in force until overwritten or unset,
// so reordering them changes what each expectation proves.
TEST_F(EnvTest, ClientCfgFromEnv) {
  EXPECT_FALSE(clientCfgFromEnv().has_value());  // no address
  ::setenv(config::kProxyAddress, "127.0.0.1:7", 1);
  ::setenv(config::kProxyAllowInsecure, "true", 1);
  // An address plus the insecure flag is enough: no certificates are needed, and an unset enabled
  // variable does not turn the proxy off.
  auto insecure = clientCfgFromEnv();
  ASSERT_TRUE(insecure.has_value());
  EXPECT_TRUE(insecure->AllowInsecure);
  EXPECT_EQ(insecure->ProxyAddress, "127.0.0.1:7");

  ::setenv(config::kProxyEnabled, "false", 1);
  // An explicit "false" wins over an otherwise complete insecure configuration.
  EXPECT_FALSE(clientCfgFromEnv().has_value());
  ::setenv(config::kProxyEnabled, "1", 1);
  ::unsetenv(config::kProxyAllowInsecure);
  EXPECT_FALSE(clientCfgFromEnv().has_value());  // certificates missing

  // The variables hold paths into this directory, so it must live until the last clientCfgFromEnv
  // call. File contents differ from their names, which lets the checks below tell a loaded file
  // from a copied path.
  proxytest::TempDir dir;
  proxytest::WriteFile(dir / "c.pem", "CERT");
  proxytest::WriteFile(dir / "k.pem", "KEY");
  proxytest::WriteFile(dir / "r1.pem", "R1");
  proxytest::WriteFile(dir / "r2.pem", "R2");
  ::setenv(config::kProxyClientCert, (dir / "c.pem").c_str(), 1);
  ::setenv(config::kProxyClientKey, (dir / "k.pem").c_str(), 1);
  ::setenv(config::kProxyRootCA, ((dir / "r1.pem") + " " + (dir / "r2.pem")).c_str(), 1);
  EXPECT_FALSE(clientCfgFromEnv().has_value());  // server name missing
  ::setenv(config::kProxyServerName, "proxy.test", 1);
  // The root variable holds two paths separated by a space, unlike the comma-separated values of
  // the host configuration; each file becomes one entry, in the order listed.
  auto c = clientCfgFromEnv();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->ClientCertVal, "CERT");
  EXPECT_EQ(c->ClientKeyVal, "KEY");
  EXPECT_EQ(c->RootCAsVals, (std::vector<std::string>{"R1", "R2"}));
  EXPECT_EQ(c->ServerName, "proxy.test");
  EXPECT_FALSE(c->AllowInsecure);

  ::setenv(config::kProxyRootCA, (dir / "missing.pem").c_str(), 1);
  // Everything else is still set and valid here, so the missing root file alone makes the result
  // empty.
  EXPECT_FALSE(clientCfgFromEnv().has_value());  // unreadable root
}

// Each inequality check starts from a copy equal to a and changes one field, so a differing key
// can only come from that field.
TEST(OptionsKey, EqualOptionsShareAKeyAndEveryFieldCounts) {
  Options a;
  a.Enabled = true;
  a.Auth = AuthOptions{"u", "p"};
  a.ClientCfg = ClientCfg{};
  Options b = a;
  EXPECT_EQ(OptionsKey(a), OptionsKey(b));
  b.Auth->Password = "q";
  EXPECT_NE(OptionsKey(a), OptionsKey(b));
  EXPECT_EQ(OptionsKey(a).find_first_not_of("0123456789abcdef"), std::string::npos);  // never the secrets
  // 64 hex digits stand for 256 bits; the length does not depend on the options.
  EXPECT_EQ(OptionsKey(a).size(), 64u);
  // Undoes the password change, leaving the nested root list as the sole difference.
  b = a;
  b.ClientCfg->RootCAsVals = {"x"};
  EXPECT_NE(OptionsKey(a), OptionsKey(b));
}

}  // namespace
}  // namespace proxy
