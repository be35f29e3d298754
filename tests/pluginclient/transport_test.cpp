// Transport behaviour of the connector: TLS options against a TLS front
// with a CA made at test time, OAuth2 client credentials against a local
// token endpoint, bounded and cancellable response bodies, and secrets that
// never reach log lines or error texts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <variant>

#include "backend/log/logger.h"
#include "backend/tracing/global.h"
#include "backend/tracing/sampler.h"
#include "backend/tracing/sdk.h"
#include "base/encoding.h"
#include "json/parse.h"
#include "pluginclient/connector_test_util.h"
#include "sdk/pluginspec/pluginclient/oauth2.h"
#include "metrics/text_format.h"
#include "support/missing_peer.h"
#include "support/peers.h"
#include "support/raw_peer.h"

namespace pluginclient::testing {
namespace {

struct Peers {
  std::optional<support::HttpbinServer> echo;
  std::optional<support::TestPKI> pki;
  std::optional<support::TLSFront> tls;        // server certificate only
  std::optional<support::TLSFront> mutualTLS;  // client certificate required
  std::string why;
};
Peers* peers = nullptr;

class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers = new Peers;
    peers->echo = support::HttpbinServer::Start(&peers->why);
    if (!peers->echo) return;
    peers->pki = support::TestPKI::Generate(&peers->why);
    if (!peers->pki) return;
    peers->tls = support::TLSFront::Start(*peers->pki, peers->echo->port(), false, &peers->why);
    peers->mutualTLS = support::TLSFront::Start(*peers->pki, peers->echo->port(), true, &peers->why);
  }
  static void TearDownTestSuite() {
    delete peers;
    peers = nullptr;
  }
  void SetUp() override {
    if (!peers->echo || !peers->tls || !peers->mutualTLS) PLUMA_SKIP_WITHOUT_PEER() << peers->why;
  }
};

std::string tlsSettings(const std::string& tls) {
  return R"({"services":{"svc":{"auth":{"tls":)" + tls + "}}}}";
}

TEST_F(TransportTest, TLSOptions) {
  const auto& pki = *peers->pki;
  struct Case {
    std::string name, url, tls;
    std::map<std::string, std::string> secure;
    std::string errorPart;  // empty: success
  };
  const std::vector<Case> cases = {
      {"system roots do not know the test CA", peers->tls->URL(), "{}", {}, "tls: failed to verify certificate"},
      {"custom CA", peers->tls->URL(), R"({"selfSignedCert":{"enabled":true}})",
       {{"svc.tls.selfSignedCert", pki.caCert}}, ""},
      {"an unrelated CA", peers->tls->URL(), R"({"selfSignedCert":{"enabled":true}})",
       {{"svc.tls.selfSignedCert", pki.otherCACert}}, "tls: failed to verify certificate"},
      {"skip verification", peers->tls->URL(), R"({"skipVerification":true})", {}, ""},
      {"client certificate with server name", peers->mutualTLS->URL(),
       R"({"selfSignedCert":{"enabled":true},"clientAuth":{"enabled":true,"serverName":"pluma.test"}})",
       {{"svc.tls.selfSignedCert", pki.caCert}, {"svc.tls.clientCert", pki.clientCert}, {"svc.tls.clientKey", pki.clientKey}},
       ""},
      {"server name the certificate does not carry", peers->mutualTLS->URL(),
       R"({"selfSignedCert":{"enabled":true},"clientAuth":{"enabled":true,"serverName":"other.test"}})",
       {{"svc.tls.selfSignedCert", pki.caCert}, {"svc.tls.clientCert", pki.clientCert}, {"svc.tls.clientKey", pki.clientKey}},
       "error executing query get"},
      {"no client certificate", peers->mutualTLS->URL(), R"({"selfSignedCert":{"enabled":true}})",
       {{"svc.tls.selfSignedCert", pki.caCert}}, "error executing query get"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Build(TestSpec(tc.url), tlsSettings(tc.tls), tc.secure);
    ASSERT_TRUE(c);
    auto r = RunQuery(*c, "{}");
    if (tc.errorPart.empty()) {
      EXPECT_EQ(ErrorText(r), "");
      EXPECT_EQ(Cell(r, "Host"), "127.0.0.1:" + std::to_string(tc.url == peers->tls->URL() ? peers->tls->port()
                                                                                            : peers->mutualTLS->port()));
    } else {
      EXPECT_NE(ErrorText(r).find(tc.errorPart), std::string::npos) << ErrorText(r);
    }
  }
  // A failed verification is the service's side of the fault.
  auto c = Build(TestSpec(peers->tls->URL()), "{}");
  EXPECT_EQ(RunQuery(*c, "{}").ErrorSource, "downstream");
}

TEST_F(TransportTest, BadTLSMaterialFailsConstruction) {
  const auto& pki = *peers->pki;
  struct Case {
    std::string tls;
    std::map<std::string, std::string> secure;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"selfSignedCert":{"enabled":true}})", {{"svc.tls.selfSignedCert", "not a pem"}},
       "error creating http client. the CA certificate cannot be verified, either check the certificate or request a new one"},
      {R"({"clientAuth":{"enabled":true}})", {}, "error creating http client. server name is required for client authentication"},
      {R"({"clientAuth":{"enabled":true,"serverName":"x"}})",
       {{"svc.tls.clientCert", pki.clientCert}, {"svc.tls.clientKey", pki.serverKey}},
       "error creating http client. the client certificate cannot be verified, either check the certificate or request a new one"},
  };
  for (const auto& tc : cases) {
    auto c = New(HostContext(), LoadSpec(TestSpec(peers->tls->URL())), Settings(tlsSettings(tc.tls), tc.secure));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), tc.message);
  }
}

std::string oauthSettings(const std::string& tokenBase) {
  return R"({"variables":{"tokenBase":")" + tokenBase + R"("},"services":{"svc":{"auth":{"id":"oauth"}}}})";
}

int tokenRequests(const support::TestServer& s) {
  auto stats = json::Parse(s.Stats());
  if (!stats.ok()) return -1;
  return static_cast<int>(stats->asObject().find("token_requests")->asNumber());
}

TEST_F(TransportTest, OAuth2ClientCredentials) {
  std::string why;
  support::TestServerOptions o;
  o.scopes = "read write";
  auto tokens = support::TestServer::Start(o, &why);
  ASSERT_TRUE(tokens) << why;
  // The instance is built during a request that ends right after.
  auto [buildCtx, cancel] = HostContext().WithCancel();
  auto c = New(buildCtx, LoadSpec(TestSpec(peers->echo->URL())), Settings(oauthSettings(tokens->URL()),
                                                                           {{"svc.clientSecret", o.clientSecret}}));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  cancel();

  // Concurrent first queries share one token request. The echoed token is
  // masked in the frames when it is the current one (another would show).
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto r = RunQuery(**c, "{}");
      if (Cell(r, "Authorization") == "Bearer xxxxx") ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
  EXPECT_EQ(tokenRequests(*tokens), 1);
  auto& source = *(*c)->Services.at("svc")->Sender().OAuth2Tokens();
  EXPECT_EQ(source.CurrentAccessToken(), "token-1");

  // A token near its expiry is replaced, under the live request context.
  auto later = std::chrono::system_clock::now() + std::chrono::seconds(3600 - 5);
  source.SetClockForTesting([later] { return later; });
  EXPECT_EQ(Cell(RunQuery(**c, "{}"), "Authorization"), "Bearer xxxxx");
  EXPECT_EQ(source.CurrentAccessToken(), "token-2");
  EXPECT_EQ(Cell(RunQuery(**c, "{}"), "Authorization"), "Bearer xxxxx");
  EXPECT_EQ(tokenRequests(*tokens), 2);

  // The token endpoint going away is a downstream token failure.
  auto later2 = later + std::chrono::seconds(7200);
  source.SetClockForTesting([later2] { return later2; });
  tokens->Stop();
  auto r = RunQuery(**c, "{}");
  EXPECT_NE(ErrorText(r).find("/token"), std::string::npos) << ErrorText(r);
  EXPECT_EQ(ErrorText(r).rfind("error executing query get. error: Get ", 0), 0u) << ErrorText(r);
  EXPECT_EQ(r.ErrorSource, "downstream");
}

TEST_F(TransportTest, OAuth2FallsBackToFormCredentialsAndChecksScopes) {
  std::string why;
  support::TestServerOptions o;
  o.formCredentialsOnly = true;
  o.scopes = "read write";
  auto tokens = support::TestServer::Start(o, &why);
  ASSERT_TRUE(tokens) << why;
  auto c = Build(TestSpec(peers->echo->URL()), oauthSettings(tokens->URL()), {{"svc.clientSecret", o.clientSecret}});
  EXPECT_EQ(Cell(RunQuery(*c, "{}"), "Authorization"), "Bearer xxxxx");
  EXPECT_EQ(c->Services.at("svc")->Sender().OAuth2Tokens()->CurrentAccessToken(), "token-1");
  EXPECT_EQ(tokenRequests(*tokens), 2);  // basic rejected, then the form

  // Wrong secret: the rejection is reported without the answer's body.
  auto bad = Build(TestSpec(peers->echo->URL()), oauthSettings(tokens->URL()), {{"svc.clientSecret", "wrong-secret"}});
  auto r = RunQuery(*bad, "{}");
  EXPECT_NE(ErrorText(r).find("oauth2: \"invalid_client\""), std::string::npos) << ErrorText(r);
  EXPECT_EQ(r.ErrorSource, "downstream");

  // A cancelled token request is classified by the token rule.
  auto [ctx, cancel] = HostContext().WithCancel();
  cancel();
  auto fresh = Build(TestSpec(peers->echo->URL()), oauthSettings(tokens->URL()), {{"svc.clientSecret", o.clientSecret}});
  auto cancelled = RunQuery(*fresh, "{}", ctx);
  EXPECT_NE(ErrorText(cancelled).find("context canceled"), std::string::npos) << ErrorText(cancelled);
  EXPECT_EQ(cancelled.ErrorSource, "downstream");
}

TEST_F(TransportTest, BodyLimitAndCancellation) {
  std::string why;
  auto odd = support::TestServer::Start({}, &why);
  ASSERT_TRUE(odd) << why;
  auto c = Build(TestSpec(odd->URL()), "{}");
  // An endless body stops at the host's response limit.
  auto limited = RunQuery(*c, R"({"queryType":"path","params":{"p":"/huge"}})",
                          HostContext({{"VT_RESPONSE_LIMIT", "1048576"}}));
  EXPECT_EQ(ErrorText(limited),
            "error parsing query (path) response. error: response body larger than the response limit of 1048576 bytes");
  EXPECT_EQ(limited.ErrorSource, "downstream");

  // A trickling answer ends soon after the host cancels the call.
  auto [ctx, cancel] = HostContext().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = RunQuery(*c, R"({"queryType":"path","params":{"p":"/trickle"}})", ctx);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(ErrorText(r), "error executing query path. error: Get \"" + odd->URL() + "/trickle\": context canceled");
  EXPECT_EQ(r.ErrorSource, "downstream");

  // A server that stays silent is left as soon as the call is cancelled.
  for (const char* path : {"/silent"}) {
    auto [sctx, scancel] = HostContext().WithCancel();
    std::thread stopper([scancel = scancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      scancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    auto s = RunQuery(*c, std::string(R"({"queryType":"path","params":{"p":")") + path + R"("}})", sctx);
    auto waited = std::chrono::steady_clock::now() - t0;
    stopper.join();
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_NE(ErrorText(s).find("context canceled"), std::string::npos) << ErrorText(s);
  }

  // A deadline ends it the same way.
  auto [dctx, dcancel] = HostContext().WithTimeout(std::chrono::milliseconds(300));
  auto d = RunQuery(*c, R"({"queryType":"path","params":{"p":"/trickle"}})", dctx);
  dcancel();
  EXPECT_NE(ErrorText(d).find("context deadline exceeded"), std::string::npos) << ErrorText(d);
  EXPECT_EQ(d.ErrorSource, "downstream");

  // Nobody listening: a refused connection, downstream.
  int port = support::FreePort();
  auto refused = RunQuery(*Build(TestSpec("http://127.0.0.1:" + std::to_string(port)), "{}"), "{}");
  EXPECT_EQ(ErrorText(refused), "error executing query get. error: Get \"http://127.0.0.1:" + std::to_string(port) +
                                    "/get\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_EQ(refused.ErrorSource, "downstream");
}

TEST_F(TransportTest, SecureSocksProxyCarriesDataAndTokenRequests) {
  std::string why;
  auto socks = support::SocksProxy::Start("proxy-user", "proxy-pass", &why);
  if (!socks) PLUMA_SKIP_WITHOUT_PEER() << why;
  support::TestServerOptions o;
  auto tokens = support::TestServer::Start(o, &why);
  ASSERT_TRUE(tokens) << why;
  auto host = HostContext({{"VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                           {"VT_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "true"},
                           {"VT_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", socks->Address()}});
  auto build = [&](const std::string& password) {
    return New(host, LoadSpec(TestSpec(peers->echo->URL())),
               Settings(R"({"enableSecureSocksProxy":true,"secureSocksProxyUsername":"proxy-user",)"
                        R"("variables":{"tokenBase":")" + tokens->URL() + R"("},"services":{"svc":{"auth":{"id":"oauth"}}}})",
                        {{"secureSocksProxyPassword", password}, {"svc.clientSecret", o.clientSecret}}));
  };
  auto c = build("proxy-pass");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The echo server sees the proxy's address, the token came through it too.
  auto r = RunQuery(**c, R"({"queryType":"errsel","params":{"p":"/ip"}})", host);
  ASSERT_EQ(ErrorText(r), "");
  EXPECT_EQ(Cell(r, "origin"), "127.0.0.2");
  EXPECT_EQ(tokenRequests(*tokens), 1);

  // Wrong proxy credentials: nothing reaches the target, no direct fallback.
  auto bad = build("wrong-pass");
  ASSERT_TRUE(bad.ok()) << bad.error().Message();
  auto failed = RunQuery(**bad, "{}", host);
  EXPECT_NE(ErrorText(failed), "");
  EXPECT_EQ(ErrorText(failed).find("wrong-pass"), std::string::npos);
  EXPECT_EQ(tokenRequests(*tokens), 1);
  socks->Stop();
  EXPECT_NE(ErrorText(RunQuery(**c, R"({"queryType":"errsel","params":{"p":"/ip"}})", host)), "");
}

// Captures every log line written while it lives.
class LogCapture {
 public:
  LogCapture() {
    path_ = support::TempDir("pluma-logs") + "/log";
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    previous_ = backend::log::SetSinkForTesting(fd_);
  }
  ~LogCapture() {
    backend::log::SetSinkForTesting(previous_);
    ::close(fd_);
  }
  std::string Text() const { return support::ReadFile(path_); }

 private:
  std::string path_;
  int fd_ = -1;
  int previous_ = -1;
};

// Every text a frame shows: its name, field names, labels and cells.
void appendFrameTexts(const data::Frames& frames, std::vector<std::string>& texts) {
  for (const auto& f : frames) {
    if (!f) continue;
    texts.push_back(f->Name);
    for (const auto& field : f->Fields) {
      if (!field) continue;
      texts.push_back(field->Name);
      if (field->Labels)
        for (const auto& [k, v] : *field->Labels) texts.push_back(k + "=" + v);
      for (size_t i = 0; i < field->Len(); ++i) texts.push_back(data::ValueToString(field->At(i)));
    }
  }
}

// Keeps the texts of every span that ends: name, text attributes, status.
class SpanTexts final : public tracing::SpanProcessor {
 public:
  void OnEnd(tracing::SpanDataPtr span) override {
    std::lock_guard<std::mutex> l(mu_);
    texts_.push_back(span->name + " " + span->statusMessage);
    for (const auto& kv : span->attributes)
      if (const auto* text = std::get_if<std::string>(&kv.value)) texts_.push_back(kv.key + "=" + *text);
  }
  base::Error ForceFlush(const base::Context&) override { return {}; }
  base::Error Shutdown(const base::Context&) override { return {}; }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> l(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

// The test spec with an API key sent in the query string ("qkeys") and a
// secret header whose value comes from a variable on the echoing queries.
std::string secretsSpec(const std::string& base) {
  std::string s = TestSpec(base);
  auto put = [&s](const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  };
  put(R"("keys", "oauth"])", R"("keys", "qkeys", "oauth"])");
  put(R"("region": {)", R"("session": {"name": "Session", "default": "no-session"}, "region": {)");
  put(R"("oauth": {)", R"("qkeys": {"type": "api_keys", "keys": [{"key": "api_key", "in": "query"}, {"key": "x-api-key"}]}, "oauth": {)");
  put(R"("parsingOptions": {"rootSelector": "$.headers"})",
      R"("parsingOptions": {"rootSelector": "$.headers"}, "headers": {"X-Session": {"value": "${session}", "secret": true}})");
  put(R"("errorHandler": {"errorSelector": "error.message"})",
      R"("errorHandler": {"errorSelector": "error.message"}, "headers": {"X-Session": {"value": "${session}", "secret": true}})");
  return s;
}

TEST_F(TransportTest, SecretsNeverReachLogsErrorsOrFrames) {
  std::string why;
  support::TestServerOptions o;
  o.clientSecret = "S3cret-client-value";
  auto tokens = support::TestServer::Start(o, &why);
  ASSERT_TRUE(tokens) << why;
  // An upstream that answers every request (token requests included) with
  // a 500 whose error message repeats the request line, headers and body.
  support::RawPeer echo500([](const support::RawRequest& r) {
    std::string all = r.method + " " + r.target + "\n";
    for (const auto& [k, v] : r.headers) all += k + ": " + v + "\n";
    all += r.body;
    return support::JSONAnswer("500 Internal Server Error", R"({"error":{"message":)" + support::JSONQuote(all) + "}}");
  });
  // One that answers 200 with the same text as a frame cell, and each
  // header as a cell of its own.
  support::RawPeer echo200([](const support::RawRequest& r) {
    std::string all = r.method + " " + r.target + "\n", members;
    for (const auto& [k, v] : r.headers) {
      all += k + ": " + v + "\n";
      members += "," + support::JSONQuote(k) + ":" + support::JSONQuote(v);
    }
    all += r.body;
    return support::JSONAnswer("200 OK", R"({"headers":{"request":)" + support::JSONQuote(all) + members + "}}");
  });
  const std::string formSecret = "S3cret client+value/x";
  const std::string urlBase = "http://url-user:url-pa55-value@127.0.0.1:" + std::to_string(echo500.Port());
  const std::string urlBase200 = "http://url-user:url-pa55-value@127.0.0.1:" + std::to_string(echo200.Port());
  const std::string queryKey = "qu3ry\"k3y/value+x", session = "s3ss10n\"t0ken/value";
  const std::string queryKeySettings = R"({"services":{"svc":{"auth":{"id":"qkeys"}}}})";
  const std::map<std::string, std::string> queryKeySecure = {{"svc.apiKey.api_key", queryKey},
                                                             {"svc.apiKey.x-api-key", "api-k3y-value"}};
  const std::string sessionSettings = R"({"variables":{"session":"s3ss10n\"t0ken/value"}})";
  const std::vector<std::string> secrets = {
      queryKey, base::QueryEscape(queryKey), base::Base64Encode(queryKey), "qu3ry\\\"k3y",
      session, base::QueryEscape(session), base::Base64Encode(session), "s3ss10n\\\"t0ken",
      "S3cret-client-value", "pa55-w0rd-value", "bearer-t0ken-value", "api-k3y-value", "token-1",
      peers->pki->clientKey.substr(64, 40), base::Base64Encode("u:pa55-w0rd-value"), "url-pa55-value",
      base::Base64Encode("url-user:url-pa55-value"), formSecret, base::QueryEscape(formSecret),
      base::Base64Encode("pluma-client:" + base::QueryEscape(formSecret)), base::Base64Encode("pluma-client:" + formSecret)};
  std::vector<std::string> texts;
  // The client spans of the requests, with their URLs.
  auto spans = std::make_shared<SpanTexts>();
  auto provider = std::make_shared<tracing::SdkTracerProvider>(tracing::ParentBased(tracing::AlwaysSample()), spans,
                                                               tracing::Resource{});
  tracing::InitDefaultTracer(std::make_shared<tracing::contextualTracer>(provider->GetTracer("leak-test")));
  {
    LogCapture logs;
    const std::string echo = peers->echo->URL();
    const std::string loud = echo500.URL();
    struct Setup {
      std::string base, settings;
      std::map<std::string, std::string> secure;
    };
    const std::vector<Setup> setups = {
        {echo, R"({"services":{"svc":{"auth":{"id":"basic","username":"u"}}}})", {{"svc.password", "pa55-w0rd-value"}}},
        {echo, R"({"services":{"svc":{"auth":{"id":"bearer"}}}})", {{"svc.token", "bearer-t0ken-value"}}},
        {echo, R"({"services":{"svc":{"auth":{"id":"keys"}}}})",
         {{"svc.apiKey.x-api-key", "api-k3y-value"}, {"svc.apiKey.x-other-key", "api-k3y-value"}}},
        {echo, oauthSettings(tokens->URL()), {{"svc.clientSecret", "S3cret-client-value"}}},
        {echo, oauthSettings(tokens->URL()), {{"svc.clientSecret", "pa55-w0rd-value"}}},  // rejected
        {peers->mutualTLS->URL(), R"({"services":{"svc":{"auth":{"id":"bearer","tls":{"clientAuth":{"enabled":true,"serverName":"pluma.test"}}}}}})",
         {{"svc.token", "bearer-t0ken-value"}, {"svc.tls.clientCert", peers->pki->clientCert}, {"svc.tls.clientKey", peers->pki->clientKey}}},
        {loud, R"({"services":{"svc":{"auth":{"id":"basic","username":"u"}}}})", {{"svc.password", "pa55-w0rd-value"}}},
        {loud, R"({"services":{"svc":{"auth":{"id":"bearer"}}}})", {{"svc.token", "bearer-t0ken-value"}}},
        {loud, R"({"services":{"svc":{"auth":{"id":"keys"}}}})",
         {{"svc.apiKey.x-api-key", "api-k3y-value"}, {"svc.apiKey.x-other-key", "api-k3y-value"}}},
        {loud, oauthSettings(tokens->URL()), {{"svc.clientSecret", "S3cret-client-value"}}},
        {loud, oauthSettings(loud), {{"svc.clientSecret", formSecret}}},
        {urlBase, "{}", {}},
        {echo200.URL(), R"({"services":{"svc":{"auth":{"id":"basic","username":"u"}}}})", {{"svc.password", "pa55-w0rd-value"}}},
        {echo200.URL(), R"({"services":{"svc":{"auth":{"id":"keys"}}}})",
         {{"svc.apiKey.x-api-key", "api-k3y-value"}, {"svc.apiKey.x-other-key", "api-k3y-value"}}},
        {echo200.URL(), oauthSettings(tokens->URL()), {{"svc.clientSecret", "S3cret-client-value"}}},
        {urlBase200, "{}", {}},
        {echo, queryKeySettings, queryKeySecure},
        {loud, queryKeySettings, queryKeySecure},
        {echo200.URL(), queryKeySettings, queryKeySecure},
        {echo, sessionSettings, {}},
        {loud, sessionSettings, {}},
        {echo200.URL(), sessionSettings, {}},
    };
    // Queries that succeed, fail at the service (answers echoing the
    // credentials included) and fail locally.
    const std::vector<std::string> queries = {
        "{}", R"({"queryType":"errsel","params":{"p":"/anything"}})", R"({"queryType":"path","params":{"p":"/status/401"}})",
        R"({"queryType":"params"})", "{\"queryType\":"};
    for (const auto& s : setups) {
      auto c = New(HostContext(), LoadSpec(secretsSpec(s.base)), Settings(s.settings, s.secure));
      if (!c.ok()) {
        texts.push_back(c.error().Message());
        continue;
      }
      for (const auto& q : queries) {
        auto resp = (*c)->QueryData(HostContext(), Request({{"A", q}}));
        if (!resp.ok()) {
          texts.push_back(resp.error().Message());
          continue;
        }
        for (const auto& [ref, r] : (*resp)->Responses) {
          texts.push_back(ErrorText(r));
          for (const auto& f : r.Frames)
            if (f && f->Meta) texts.push_back(f->Meta->ExecutedQueryString);
          // Answers that echo the request (httpbin's, echo200's) show it in frames.
          appendFrameTexts(r.Frames, texts);
        }
      }
      texts.push_back((*c)->CheckHealth(HostContext(), backend::CheckHealthRequest{}).Message);
    }
    texts.push_back(logs.Text());
  }
  tracing::InitDefaultTracer(nullptr);
  const auto spanTexts = spans->Texts();
  EXPECT_NE(std::find_if(spanTexts.begin(), spanTexts.end(),
                         [](const std::string& t) { return t.find("url.full=") == 0 && t.find("api_key=xxxxx") != std::string::npos; }),
            spanTexts.end());
  texts.insert(texts.begin(), spanTexts.begin(), spanTexts.end());
  auto exposition = metrics::ExpositionBytes();
  ASSERT_TRUE(exposition.ok());
  texts.push_back(*exposition);
  // The echoing upstream did see the credentials (so the test shows something).
  bool sawBasic = false, sawQueryKey = false, sawSession = false;
  for (const auto& r : echo500.Requests()) {
    sawBasic |= r.Header("Authorization") == "Basic " + base::Base64Encode("u:pa55-w0rd-value");
    sawQueryKey |= r.target.find("api_key=" + base::QueryEscape(queryKey)) != std::string::npos;
    sawSession |= r.Header("X-Session") == session;
  }
  EXPECT_TRUE(sawBasic);
  EXPECT_TRUE(sawQueryKey);
  EXPECT_TRUE(sawSession);
  // ... and the frames did show what was echoed, masked.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Basic xxxxx"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Bearer xxxxx"), texts.end());
  ASSERT_FALSE(texts[texts.size() - 2].empty()) << "no log lines captured";
  for (const auto& t : texts)
    for (const auto& s : secrets) EXPECT_EQ(t.find(s), std::string::npos) << "secret " << s << " in: " << t;
}

}  // namespace
}  // namespace pluginclient::testing

namespace pluginclient::testing {
namespace {

// Token answers with lifetimes no clock can hold are capped, not overflowed.
TEST(TokenResponse, LifetimesBeyondTheClockAreCapped) {
  const auto now = std::chrono::system_clock::now();
  for (const char* lifetime : {"1e300", "9223372036854775807", "3600"}) {
    SCOPED_TRACE(lifetime);
    httpclient::Response r;
    r.StatusCode = 200;
    r.Status = "200 OK";
    r.Headers.Set("Content-Type", "application/json");
    r.Body = std::string(R"({"access_token":"t","expires_in":)") + lifetime + "}";
    auto t = ParseTokenResponse(r, now);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    ASSERT_TRUE(t->Expiry);
    EXPECT_GT(*t->Expiry, now);
    EXPECT_LE(*t->Expiry - now, std::chrono::hours(24 * 365 * 101));
  }
}

}  // namespace
}  // namespace pluginclient::testing
