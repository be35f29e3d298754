// Outbound requests of the connector through its whole path (QueryData and
// CheckHealth with the real HTTP client) against real local peers: failures
// of the secure SOCKS proxy (a SOCKS5 server behind stunnel), the TLS server
// name against an nginx that picks its certificate by SNI, the TLS
// handshake limit against a silent listener, byte-exact query strings, dot
// segments in path values, and credentials on redirects to another origin.
#include <gtest/gtest.h>

#include <chrono>

#include "metrics/plugin_metrics.h"
#include "pluginclient/connector_test_util.h"
#include "proxy/peers.h"
#include "support/nginx_peer.h"
#include "support/missing_peer.h"
#include "support/peers.h"
#include "support/raw_peer.h"

namespace pluginclient::testing {
namespace {

using support::JSONAnswer;
using support::JSONQuote;
using support::RawPeer;
using support::RawRequest;

// One service on base: "get" frames $.headers (also the health check),
// "q" sends a string query value v, "p" a path value p under /items/.
std::string outboundSpec(const std::string& base) {
  std::string s = R"({
  "name": "Outbound", "services": ["svc"],
  "$defs": {
    "services": {"svc": {"name": "Svc", "type": "rest", "servers": ["s"], "queries": ["get", "q", "p", "hop"],
                         "healthChecks": ["get"]}},
    "servers": {"s": {"name": "S", "url": "BASE", "authMethods": ["none", "basic", "keys"]}},
    "authMethods": {
      "none": {"type": "none"},
      "basic": {"type": "basic"},
      "keys": {"type": "api_keys", "keys": [{"key": "x-api-key", "prefix": "Key "}, {"key": "x-other-key"}]}
    },
    "queries": {
      "get": {"name": "GET", "path": "/get", "parsingOptions": {"rootSelector": "$.headers"}},
      "q": {"path": "/echo", "params": [{"key": "v", "in": "query"}]},
      "p": {"path": "/items/{p}", "params": [{"key": "p", "in": "path"}]},
      "hop": {"path": "{p}", "params": [{"key": "p", "in": "path"}], "parsingOptions": {"rootSelector": "$.headers"},
              "headers": {"X-Hop-Tag": "tag", "X-Session": {"value": "s3ss10n-value", "secret": true}}}
    }
  }
})";
  s.replace(s.find("BASE"), 4, base);
  return s;
}

// Answers with the request target and the headers it received.
std::string echoAnswer(const RawRequest& r) {
  std::string headers;
  for (const auto& [k, v] : r.headers) headers += (headers.empty() ? "" : ",") + JSONQuote(k) + ":" + JSONQuote(v);
  return JSONAnswer("200 OK", R"({"target":)" + JSONQuote(r.target) + R"(,"headers":{)" + headers + "}}");
}

backend::CheckHealthResult health(const Client& c, const base::Context& ctx = HostContext()) {
  return c.CheckHealth(ctx, backend::CheckHealthRequest{});
}

uint64_t dialObservations(const std::string& code, const std::string& ds) {
  metrics::Sample s;
  metrics::SecureSocksRequestsDuration().WithLabelValues({code, ds, "outbound-test"}).Snapshot(s);
  return s.sampleCount;
}

// Dial failures of the secure SOCKS proxy reach the query and the health
// check as the classified dial error, from the service's side, and are
// counted under their code.
TEST(Outbound, SecureProxyDialFailuresAreDownstreamDialErrors) {
  std::string missing = proxytest::SecureProxy::MissingTool();
  if (!missing.empty()) PLUMA_SKIP_WITHOUT_PEER() << "needs " << missing;
  proxytest::TempDir dir;
  proxytest::Certs certs;
  ASSERT_TRUE(proxytest::Certs::Make(dir.path(), certs));
  proxytest::SecureProxy proxy;
  ASSERT_TRUE(proxy.Start(certs, "proxy-user", "proxy-pass"));
  RawPeer target(echoAnswer);
  const int refusedPort = proxytest::FreePort();

  struct Case {
    std::string name, base, proxyAddress, password, clientCert, clientKey;
    std::vector<std::string> contains;  // one of them is in the dial error
    std::vector<std::string> codes;     // one of them is counted; empty: not checked
  };
  const std::string tls = proxy.TLSAddress();
  const std::string down = "127.0.0.1:" + std::to_string(proxytest::FreePort());
  const std::vector<Case> cases = {
      {"proxy-down", target.URL(), down, "proxy-pass", certs.client, certs.clientKey,
       {": dial tcp " + down + ": connect: connection refused"}, {"5"}},
      {"wrong-password", target.URL(), tls, "wrong-pass", certs.client, certs.clientKey,
       {": username/password authentication failed"}, {"socks_unknown_error"}},
      // In TLS 1.3 the proxy checks the certificate after the client's side
      // of the handshake: the refusal shows on the next read or write.
      {"other-ca-client-cert", target.URL(), tls, "proxy-pass", certs.otherClient, certs.otherClientKey,
       {": remote error: tls: unknown ca", ": connection reset by peer", ": EOF"}, {}},
      // The SOCKS server answers "connection refused"; on a loaded machine it
      // has been seen to hang up instead.
      {"target-refused", "http://127.0.0.1:" + std::to_string(refusedPort), tls, "proxy-pass", certs.client,
       certs.clientKey, {" connection refused", ": EOF"}, {"5", "eof_error"}},
  };
  auto containsOne = [](const std::string& text, size_t from, const std::vector<std::string>& parts) {
    for (const auto& p : parts)
      if (text.find(p, from) != std::string::npos) return true;
    return false;
  };
  auto counted = [](const std::vector<std::string>& codes, const std::string& ds) {
    uint64_t n = 0;
    for (const auto& code : codes) n += dialObservations(code, ds);
    return n;
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto host = HostContext({{"VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                             {"VT_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", tc.proxyAddress},
                             {"VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", "proxy.test"},
                             {"VT_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", certs.ca},
                             {"VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", tc.clientCert},
                             {"VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", tc.clientKey}});
    auto settings = Settings(R"({"enableSecureSocksProxy":true,"secureSocksProxyUsername":"proxy-user","timeout":5})",
                             {{"secureSocksProxyPassword", tc.password}});
    settings.Name = "outbound-" + tc.name;
    settings.Type = "outbound-test";
    auto c = New(host, LoadSpec(outboundSpec(tc.base)), settings);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    const std::string hostPort = tc.base.substr(std::string("http://").size());
    const std::string dialPrefix = "socks connect tcp " + tc.proxyAddress + "->" + hostPort + ": ";

    const uint64_t before = counted(tc.codes, settings.Name);
    auto r = RunQuery(**c, "{}", host);
    const std::string want = "error executing query get. error: Get \"" + tc.base + "/get\": " + dialPrefix;
    EXPECT_EQ(ErrorText(r).rfind(want, 0), 0u) << ErrorText(r);
    EXPECT_TRUE(containsOne(ErrorText(r), want.size() - 2, tc.contains)) << ErrorText(r);
    EXPECT_EQ(r.ErrorSource, "downstream");
    if (!tc.codes.empty()) {
      EXPECT_EQ(counted(tc.codes, settings.Name), before + 1);
    }

    auto h = health(**c, host);
    EXPECT_EQ(h.Status, backend::HealthStatus::ERROR);
    const std::string wantHealth = "health check failed for 'GET' query (error: Get \"" + tc.base + "/get\": " + dialPrefix;
    EXPECT_EQ(h.Message.rfind(wantHealth, 0), 0u) << h.Message;
    EXPECT_TRUE(containsOne(h.Message, wantHealth.size() - 2, tc.contains)) << h.Message;
    EXPECT_EQ(h.Message.find("proxy-pass"), std::string::npos);
    EXPECT_EQ(h.Message.find("wrong-pass"), std::string::npos);
  }
  EXPECT_TRUE(target.Requests().empty());
}

// nginx with TLS server blocks on one port: the default one has a
// certificate of another CA; the one named pluma.test has the test CA's and
// requires a client certificate. nginx picks the handshake's block by the
// client hello's server name and the block that answers by the Host header
// (127.0.0.1 here); a verifying block would refuse a Host that differs from
// the server name (421), so a third block answers for 127.0.0.1.
class SNINginx {
 public:
  bool Start(const support::TestPKI& pki, std::string* why) {
    if (!peer_.Prepare("pluma-sni", why)) return false;
    const std::string& dir = peer_.Dir();
    if (!support::Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + dir +
                      "/default.key -out " + dir + "/default.pem -days 2 -subj /CN=default.test " +
                      "-addext subjectAltName=DNS:default.test,IP:127.0.0.1 >/dev/null 2>&1")) {
      *why = "openssl could not make the default certificate";
      return false;
    }
    support::WriteFile(dir + "/ca.pem", pki.caCert);
    const std::string listen = peer_.ListenTLS();
    const std::string servers =
        " server {\n" + listen + "  server_name default.test;\n  ssl_certificate " + dir +
        "/default.pem;\n  ssl_certificate_key " + dir + "/default.key;\n" +
        "  location / { default_type application/json; return 200 '{\"headers\":{\"site\":\"default\"}}'; }\n"
        " }\n server {\n" + listen + "  server_name pluma.test;\n  ssl_certificate " + pki.serverCertPath +
        ";\n  ssl_certificate_key " + pki.serverKeyPath + ";\n  ssl_client_certificate " + dir +
        "/ca.pem;\n  ssl_verify_client on;\n" +
        "  location / { default_type application/json; return 200 '{\"headers\":{\"site\":\"pluma\"}}'; }\n"
        " }\n server {\n" + listen + "  server_name 127.0.0.1;\n  ssl_certificate " + pki.serverCertPath +
        ";\n  ssl_certificate_key " + pki.serverKeyPath + ";\n" +
        "  location / { default_type application/json; return 200 '{\"headers\":{\"site\":\"pluma\"}}'; }\n"
        " }\n";
    return peer_.Start(" keepalive_requests 1;\n", servers, why);
  }
  std::string URL() const { return peer_.HttpsURL(); }

 private:
  support::NginxPeer peer_;
};

TEST(Outbound, ClientAuthServerNameIsSentAsSNIAndVerified) {
  std::string why;
  auto pki = support::TestPKI::Generate(&why);
  ASSERT_TRUE(pki) << why;
  SNINginx nginx;
  if (!nginx.Start(*pki, &why)) PLUMA_SKIP_WITHOUT_PEER() << why;
  auto settings = [](const std::string& serverName) {
    return R"({"services":{"svc":{"auth":{"tls":{"selfSignedCert":{"enabled":true},"clientAuth":{"enabled":true,"serverName":")" +
           serverName + R"("}}}}}})";
  };
  const std::map<std::string, std::string> secure = {{"svc.tls.selfSignedCert", pki->caCert},
                                                     {"svc.tls.clientCert", pki->clientCert},
                                                     {"svc.tls.clientKey", pki->clientKey}};
  auto c = Build(outboundSpec(nginx.URL()), settings("pluma.test"), secure);
  ASSERT_TRUE(c);
  auto r = RunQuery(*c, "{}");
  EXPECT_EQ(ErrorText(r), "");
  EXPECT_EQ(Cell(r, "site"), "pluma");
  // Every answer closes its connection: the next request makes a new one,
  // which may resume the TLS session of the first.
  for (int i = 0; i < 2; ++i) {
    auto h = health(*c);
    EXPECT_EQ(h.Status, backend::HealthStatus::OK) << h.Message;
  }

  // Another name picks the default block, whose certificate is not trusted.
  auto other = Build(outboundSpec(nginx.URL()), settings("default.test"), secure);
  ASSERT_TRUE(other);
  auto refused = RunQuery(*other, "{}");
  EXPECT_NE(ErrorText(refused).find("tls: failed to verify certificate"), std::string::npos) << ErrorText(refused);
  EXPECT_EQ(refused.ErrorSource, "downstream");
}

TEST(Outbound, TLSHandshakeIsLimited) {
  RawPeer silent(nullptr);
  const std::string base = "https://127.0.0.1:" + std::to_string(silent.Port());
  auto c = Build(outboundSpec(base), R"({"services":{"svc":{"auth":{"tls":{"skipVerification":true}}}}})");
  ASSERT_TRUE(c);
  auto start = std::chrono::steady_clock::now();
  auto r = RunQuery(*c, "{}");
  auto took = std::chrono::steady_clock::now() - start;
  // The limit is 10 s; the transport's 30 s connection limit must not be
  // what ends it.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_EQ(ErrorText(r), "error executing query get. error: Get \"" + base + "/get\": net/http: TLS handshake timeout");
  EXPECT_EQ(r.ErrorSource, "downstream");
  EXPECT_EQ(silent.Accepted(), 1u);
}

TEST(Outbound, QueryStringIsSentByteExact) {
  RawPeer echo(echoAnswer);
  auto c = Build(outboundSpec(echo.URL()), "{}");
  ASSERT_TRUE(c);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a:b", "a%3Ab"},
      {"1e+21", "1e%2B21"},
      {"a b", "a+b"},
      {"x/y?z#w", "x%2Fy%3Fz%23w"},
      {"[]@!$&'()*,;=", "%5B%5D%40%21%24%26%27%28%29%2A%2C%3B%3D"},
      {"100%", "100%25"},
      {"%3a", "%253a"},
      {"~-._AZaz09", "~-._AZaz09"},
      {"\xc3\xa9", "%C3%A9"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
  };
  for (const auto& [value, encoded] : cases) {
    SCOPED_TRACE(value);
    auto r = RunQuery(*c, R"({"queryType":"q","params":{"v":)" + JSONQuote(value) + "}}");
    ASSERT_EQ(ErrorText(r), "");
    EXPECT_EQ(Cell(r, "target"), "/echo?v=" + encoded);
    ASSERT_FALSE(r.Frames.empty());
    EXPECT_EQ(r.Frames[0]->Meta->ExecutedQueryString, echo.URL() + "/echo?v=" + encoded);
  }
}

// Safe form: a path value keeps its slashes but may not climb out of the
// definition's path with dot segments, written plainly or percent-encoded.
TEST(Outbound, PathValuesWithDotSegmentsAreRefused) {
  RawPeer echo(echoAnswer);
  auto c = Build(outboundSpec(echo.URL()), "{}");
  ASSERT_TRUE(c);
  for (const std::string bad : {"../../status/418", "a/../../b", "..", ".", "a/./b", "a/..", "%2e%2e/x", ".%2E/x",
                                "%2E/x", "a/%2e%2E", "%252e%252e/x", "..%2fx", "a\\..\\b"}) {
    SCOPED_TRACE(bad);
    auto r = RunQuery(*c, R"({"queryType":"p","params":{"p":)" + JSONQuote(bad) + "}}");
    EXPECT_EQ(ErrorText(r), "path parameter \"p\" must not contain \".\" or \"..\" segments");
    EXPECT_EQ(r.ErrorSource, "downstream");
  }
  EXPECT_TRUE(echo.Requests().empty());
  for (const std::string good : {"a/b", "a..b/c.d", ".hidden/x", "v1.2/.../x"}) {
    SCOPED_TRACE(good);
    auto r = RunQuery(*c, R"({"queryType":"p","params":{"p":)" + JSONQuote(good) + "}}");
    EXPECT_EQ(ErrorText(r), "");
    EXPECT_EQ(Cell(r, "target"), "/items/" + good);
  }
}

// A redirect to another origin loses every header the auth method added and
// the spec's secret headers; a redirect within the origin keeps them. The
// spec's other headers go everywhere.
TEST(Outbound, CredentialsStayWithTheirOrigin) {
  RawPeer target(echoAnswer);
  // "/to/<host>/<port>/<rest>" answers with a redirect to http://host:port/rest.
  RawPeer redirector([&](const RawRequest& r) {
    if (r.target.rfind("/to/", 0) != 0) return echoAnswer(r);
    std::string rest = r.target.substr(4);
    auto slash1 = rest.find('/');
    auto slash2 = rest.find('/', slash1 + 1);
    std::string location = "http://" + rest.substr(0, slash1) + ":" + rest.substr(slash1 + 1, slash2 - slash1 - 1) +
                           rest.substr(slash2);
    return JSONAnswer("302 Found", "{}", "Location: " + location + "\r\n");
  });
  const std::string same = "/to/127.0.0.1/" + std::to_string(redirector.Port()) + "/get";
  const std::string otherPort = "/to/127.0.0.1/" + std::to_string(target.Port()) + "/get";
  const std::string otherHost = "/to/localhost/" + std::to_string(redirector.Port()) + "/get";
  struct Setup {
    std::string settings;
    std::map<std::string, std::string> secure;
    std::vector<std::string> headers;
  };
  const std::vector<Setup> setups = {
      {R"({"services":{"svc":{"auth":{"id":"keys"}}}})",
       {{"svc.apiKey.x-api-key", "k3y-one"}, {"svc.apiKey.x-other-key", "k3y-two"}},
       {"X-Api-Key", "X-Other-Key"}},
      {R"({"services":{"svc":{"auth":{"id":"basic","username":"u"}}}})", {{"svc.password", "pa55"}}, {"Authorization"}},
      {"{}", {}, {"X-Session"}},
  };
  for (const auto& s : setups) {
    auto c = Build(outboundSpec(redirector.URL()), s.settings, s.secure);
    ASSERT_TRUE(c);
    for (const auto& [path, kept] : std::vector<std::pair<std::string, bool>>{{same, true}, {otherPort, false},
                                                                              {otherHost, false}}) {
      SCOPED_TRACE(s.settings + " " + path);
      auto r = RunQuery(*c, R"({"queryType":"hop","params":{"p":)" + JSONQuote(path) + "}}");
      ASSERT_EQ(ErrorText(r), "");
      EXPECT_EQ(Cell(r, "X-Hop-Tag"), "tag");
      EXPECT_NE(Cell(r, "X-Session"), "s3ss10n-value");  // masked where it is shown
      for (const auto& h : s.headers) {
        if (kept) {
          EXPECT_NE(Cell(r, h), "<missing>") << h;
        } else {
          EXPECT_EQ(Cell(r, h), "<missing>") << h;
        }
      }
    }
  }
}

}  // namespace
}  // namespace pluginclient::testing
