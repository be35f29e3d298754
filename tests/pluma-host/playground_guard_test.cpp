// Which requests the playground serves: the token, the Host header, the
// listen address, and requests it cannot parse.
#include <gtest/gtest.h>

#include "base/secret.h"
#include "playground.h"
#include "ui_api.h"
#include "ui_guard.h"
#include "ui_server.h"

namespace {

using namespace plumahost::ui;

// 32 hex digits, the same form that NewAccessToken produces.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// Builds the request without the parser, so header names are written in lower case here, as the
// guard cases expect. The method is fixed to GET.
HttpRequest request(const std::string& path, std::map<std::string, std::string> headers, std::string query = "") {
  HttpRequest r;
  r.method = "GET";
  r.path = path;
  r.query = std::move(query);
  r.headers = std::move(headers);
  return r;
}

// A request needs both a matching Host and the token. Pages and files take the token from the
// query or the cookie; API calls take it only from the x-pluma-token header, which a browser does
// not attach by itself as it does a cookie.
TEST(PlaygroundGuard, TokenAndHostDecideEveryRequest) {
  AccessGuard guard(kToken, "127.0.0.1", 8123);
  struct Case {
    const char* what;
    HttpRequest req;
    bool api, allowed;
  };
  // As long as kToken, so it can only be refused for its content. The prefix case below covers a
  // wrong length with matching content.
  const std::string other = "fedcba9876543210fedcba9876543210";
  // The port counts twice: Host must name 8123, and the cookie name carries the port, so the
  // cookie of a playground on 9000 does not open this one.
  const Case cases[] = {
      {"page with token", request("/", {{"host", "127.0.0.1:8123"}}, "token=" + kToken), false, true},
      {"page as localhost", request("/", {{"host", "localhost:8123"}}, "token=" + kToken), false, true},
      {"file with cookie", request("/app.js", {{"host", "127.0.0.1:8123"}, {"cookie", "a=b; pluma_ui_token_8123=" + kToken}}), false, true},
      {"api with header", request("/api/health", {{"host", "127.0.0.1:8123"}, {"x-pluma-token", kToken}}), true, true},
      {"page without token", request("/", {{"host", "127.0.0.1:8123"}}), false, false},
      {"page with other token", request("/", {{"host", "127.0.0.1:8123"}}, "token=" + other), false, false},
      {"page with token prefix", request("/", {{"host", "127.0.0.1:8123"}}, "token=" + kToken.substr(0, 31)), false, false},
      {"api with cookie only", request("/api/health", {{"host", "127.0.0.1:8123"}, {"cookie", "pluma_ui_token_8123=" + kToken}}), true, false},
      {"cookie of another port", request("/app.js", {{"host", "127.0.0.1:8123"}, {"cookie", "pluma_ui_token_9000=" + kToken}}), false, false},
      {"api with query only", request("/api/health", {{"host", "127.0.0.1:8123"}}, "token=" + kToken), true, false},
      {"rebound host name", request("/api/health", {{"host", "evil.example:8123"}, {"x-pluma-token", kToken}}), true, false},
      {"other port", request("/api/health", {{"host", "127.0.0.1:9999"}, {"x-pluma-token", kToken}}), true, false},
      {"no host", request("/api/health", {{"x-pluma-token", kToken}}), true, false},
  };
  for (const auto& c : cases) {
    // Check returns a refusal, or no value when the request may go on.
    auto refusal = guard.Check(c.req, c.api);
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.what;
    if (refusal) {
      EXPECT_EQ(refusal->status, 403) << c.what;
    }
  }
}

// 32 hex digits of 4 bits each make 128 bits.
TEST(PlaygroundGuard, TokensAre128RandomBits) {
  auto a = NewAccessToken(), b = NewAccessToken();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(base::SecretsEqual(*a, *a));
  EXPECT_FALSE(base::SecretsEqual(*a, *b));
  // Dropping one character gives 31 against 32, so unequal lengths must compare as different.
  EXPECT_FALSE(base::SecretsEqual(*a, a->substr(1)));
}

TEST(PlaygroundListen, LoopbackOnlyByDefault) {
  // Port 0 is accepted; on binding, it lets the system choose a free port.
  EXPECT_EQ(*ParseListenAddress("127.0.0.1:0"), std::make_pair(std::string("127.0.0.1"), 0));
  EXPECT_EQ(*ParseListenAddress("127.0.0.2:8080"), std::make_pair(std::string("127.0.0.2"), 8080));
  // The host must be a numeric loopback address, so even "localhost" is refused here, although the
  // guard accepts it in a Host header. The rest lack a port or host, or have a port that is not a
  // number or is above 65535.
  for (const char* bad : {"0.0.0.0:8080", "192.168.1.2:80", "localhost:80", "127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000", ":80"})
    EXPECT_FALSE(ParseListenAddress(bad).ok()) << bad;
  EXPECT_NE(ParseListenAddress("0.0.0.0:80").error().Message().find("not a loopback address"), std::string::npos);
}

TEST(PlaygroundHttp, MalformedRequestsAreRefused) {
  // The query is split from the path, and "Host" is found as "host". Content-Length 2 covers
  // exactly the body "{}".
  auto ok = ParseHttpRequest("POST /api/query?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->method, "POST");
  EXPECT_EQ(ok->path, "/api/query");
  EXPECT_EQ(ok->queryParam("x"), "1");
  EXPECT_EQ(ok->header("host"), "a");
  EXPECT_EQ(ok->body, "{}");
  // In order: no blank line ending the headers, no target or version, an absolute URL as target, a
  // header without a colon, two Host headers, and a chunked body.
  for (const char* bad : {"GET / HTTP/1.1\r\nHost: a\r\n", "GET\r\n\r\n", "GET http://x/ HTTP/1.1\r\n\r\n",
                          "GET / HTTP/1.1\r\nno colon\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                          "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"})
    EXPECT_FALSE(ParseHttpRequest(bad).ok()) << bad;
}

// Routes refused before any call to the plugin (so no plugin is needed).
TEST(PlaygroundApi, OnlyItsOwnRoutesReachThePlugin) {
  // The first member is null, so a case that got as far as the plugin would have nothing to call.
  PluginLink link{nullptr, [] { return pluginv2::PluginContext(); }, 1};
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  // A known route with the wrong method gives 405, an unknown route 404. Path parts that are
  // empty, or hold "..", "?" or an encoded slash, give 400.
  const Case cases[] = {
      {"POST", "/api/options/svc/../config/x", 400}, {"POST", "/api/options/svc/q/p?x", 400},
      {"POST", "/api/options/svc//p", 400},          {"GET", "/api/spec/query/a%2Fb", 400},
      {"GET", "/api/options/svc/q/p", 405},          {"GET", "/api/query", 405},
      {"GET", "/api/health", 405},                   {"POST", "/api/spec/query", 405},
      {"GET", "/api/spec/config", 404},              {"GET", "/api/metrics", 404},
      {"POST", "/api/query", 400},  // no JSON object
  };
  for (const auto& c : cases) {
    // The body stays empty, which is why POST /api/query ends in 400 although its route and method
    // are right.
    HttpRequest r;
    r.method = c.method;
    r.path = c.path;
    EXPECT_EQ(HandleApi(link, r).status, c.status) << c.method << " " << c.path;
  }
}

}  // namespace
