// The HTTP client under concurrency: one client shared by many threads
// against an HTTP/2 server (connection reuse through the share handle),
// plus header handling and early cancellation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "backend/httpclient/errors.h"
#include "backend/httpclient/httpclient.h"
#include "backend/httpclient/system_roots.h"
#include "support/missing_peer.h"
#include "support/nginx_peer.h"
#include "support/peers.h"

namespace {

// nginx with TLS and HTTP/2 on 127.0.0.1, ended by its pid.
class Nginx {
 public:
  // Prepare comes first because Dir() is used right after it, and the JSON file is in place before
  // nginx starts to serve it through the alias. On failure the callers print `why`.
  bool Start(const support::TestPKI& pki, std::string* why) {
    if (!peer_.Prepare("pluma-nginx", why)) return false;
    const std::string& dir = peer_.Dir();
    support::WriteFile(dir + "/get.json", R"({"ok":true})");
    return peer_.Start("", " server {\n" + peer_.ListenTLS(" http2") + "  ssl_certificate " + pki.serverCertPath +
                               ";\n  ssl_certificate_key " + pki.serverKeyPath + ";\n" +
                               "  location = /get { default_type application/json; alias " + dir + "/get.json; }\n }\n",
                       why);
  }
  std::string URL() const { return peer_.HttpsURL(); }

 private:
  support::NginxPeer peer_;
};

// Sixteen threads send 40 requests each through one client, and all 640 must succeed over HTTP/2.
// Five more from a single thread then check that the pool still holds a usable connection.
TEST(HTTPClient, ConcurrentRequestsOverHTTP2) {
  std::string why;
  auto pki = support::TestPKI::Generate(&why);
  ASSERT_TRUE(pki) << why;
  Nginx nginx;
  if (!nginx.Start(*pki, &why)) PLUMA_SKIP_WITHOUT_PEER() << why;
  httpclient::ClientOptions opts;
  httpclient::TLSOptions tls;
  // Without the test CA the client would check against the system roots and refuse this server, as
  // SystemRootsAreSharedAndVerified shows.
  tls.RootCAsPEM = pki->caCert;
  opts.TLS = tls;
  httpclient::Client client(opts);
  // The threads only count, and the checks wait until they have joined. A good answer over another
  // protocol raises `ok` but not `h2`, which tells a downgrade from a failure.
  std::atomic<int> ok{0}, h2{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        httpclient::Request req;
        req.URL = nginx.URL() + "/get";
        auto r = client.Do(base::Context::Background(), req);
        if (r.ok() && r->StatusCode == 200 && r->Body == R"({"ok":true})") ++ok;
        if (r.ok() && r->Proto == "HTTP/2") ++h2;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16 * 40);
  EXPECT_EQ(h2.load(), 16 * 40);
  // One request after another: the pooled connection is used again.
  long opened = 0;
  for (int i = 0; i < 5; ++i) {
    httpclient::Request req;
    req.URL = nginx.URL() + "/get";
    auto r = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    opened += r->NewConnections;
  }
  EXPECT_EQ(opened, 0);
}

// Clients of one TLS configuration share their connections to an origin
// (the second client opens none); a client certificate keeps a client's
// connections its own; a connection idle longer than the idle timeout is
// closed, so the next request opens a new one.
TEST(HTTPClient, ConnectionsSharedByConfigurationAndClosedWhenIdle) {
  std::string why;
  auto pki = support::TestPKI::Generate(&why);
  ASSERT_TRUE(pki) << why;
  Nginx nginx;
  if (!nginx.Start(*pki, &why)) PLUMA_SKIP_WITHOUT_PEER() << why;
  httpclient::ClientOptions opts;
  httpclient::TLSOptions tls;
  tls.RootCAsPEM = pki->caCert;
  opts.TLS = tls;
  opts.IdleConnTimeout = std::chrono::seconds(1);
  // Copied after the CA and idle timeout are set, so the client certificate is the sole difference
  // and `TLS` already holds a value to write through.
  httpclient::ClientOptions withCert = opts;
  withCert.TLS->ClientCertPEM = pki->clientCert;
  withCert.TLS->ClientKeyPEM = pki->clientKey;
  httpclient::Client first(opts), second(opts), own(withCert);
  // Returns how many connections the request opened, or -1 on failure, which matches none of the
  // expected counts.
  auto opened = [&](const httpclient::Client& c) -> long {
    httpclient::Request req;
    req.URL = nginx.URL() + "/get";
    auto r = c.Do(base::Context::Background(), req);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? r->NewConnections : -1;
  };
  // The order carries the test: `first` opens the connection that `second` then finds, while `own`
  // has to open one and reuses it afterwards.
  EXPECT_EQ(opened(first), 1);
  EXPECT_EQ(opened(second), 0);
  EXPECT_EQ(opened(own), 1);
  EXPECT_EQ(opened(own), 0);
  // 2.5 seconds is well past the 1 second idle timeout. `second` opened nothing before, so its
  // count of 1 afterwards shows that the shared connection is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(opened(second), 1);
}

// Without a CA of its own a client verifies servers against the system
// roots, read once into a store that all its connections share: a server
// of the test CA is refused on every connection, never let through.
TEST(HTTPClient, SystemRootsAreSharedAndVerified) {
  std::string why;
  auto pki = support::TestPKI::Generate(&why);
  ASSERT_TRUE(pki) << why;
  Nginx nginx;
  if (!nginx.Start(*pki, &why)) PLUMA_SKIP_WITHOUT_PEER() << why;
  httpclient::Client client{httpclient::ClientOptions{}};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      httpclient::Request req;
      req.URL = nginx.URL() + "/get";
      auto r = client.Do(base::Context::Background(), req);
      // Looking for "certificate" keeps other failures, such as a connection that never opened,
      // from counting as a refusal.
      if (!r.ok() && r.error().Message().find("certificate") != std::string::npos) ++refused;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 8);

  httpclient::SystemRoots roots;
  X509_STORE* store = roots.Get(pki->caCertPath.c_str(), nullptr);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(roots.Get("/nonexistent", nullptr), store);  // read once
  // A new object is needed, as `roots` goes on returning the store it already loaded.
  httpclient::SystemRoots missing;
  EXPECT_EQ(missing.Get("/nonexistent/bundle.pem", "/nonexistent/dir"), nullptr);
}

TEST(HTTPClient, HeadersAndEarlyCancellation) {
  EXPECT_EQ(httpclient::CanonicalHeaderKey("x-api-KEY"), "X-Api-Key");
  httpclient::Header h;
  h.Add("accept", "a");
  h.Add("Accept", "b");
  EXPECT_EQ(h.Values("ACCEPT"), (std::vector<std::string>{"a", "b"}));
  // Set replaces both values added under other spellings, leaving one field.
  h.Set("accept", "c");
  EXPECT_EQ(h.Fields().size(), 1u);
  EXPECT_EQ(httpclient::RedactURL("http://u:secret@h:1/p?q"), "http://u:xxxxx@h:1/p?q");
  // An @ after the host's slash belongs to the path, so nothing is redacted.
  EXPECT_EQ(httpclient::RedactURL("http://h/p@x"), "http://h/p@x");

  httpclient::Client client{httpclient::ClientOptions{}};
  httpclient::Request injected;
  injected.URL = "http://127.0.0.1:9/x";
  // The CR LF would end this header and start a second one on the wire. The expected error names
  // the header but leaves out its value.
  injected.Headers.Set("X-Api-Key", "s3cret\r\nX-Evil: 1");
  auto refused = client.Do(base::Context::Background(), injected);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "Get \"http://127.0.0.1:9/x\": invalid header field value for \"X-Api-Key\"");

  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // Cancelled before Do, so the error has to report the cancellation, not a failure to connect.
  cancel();
  httpclient::Request req;
  req.URL = "http://127.0.0.1:9/never";
  auto r = client.Do(ctx, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Get \"http://127.0.0.1:9/never\": context canceled");
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
}

// One client sends requests of different shapes one after another, so its
// pooled handle carries each request's options into the next: a request
// must see its own method, body and headers only.
TEST(HTTPClient, EachRequestOnAReusedHandleIsItsOwn) {
  std::string why;
  auto echo = support::HttpbinServer::Start(&why);
  if (!echo) PLUMA_SKIP_WITHOUT_PEER() << why;
  httpclient::Client client{httpclient::ClientOptions{}};
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool withDeadline;
    std::vector<std::string> present, absent;  // texts of the echoed answer
  };
  // The order matters, as each `absent` list names things that earlier requests sent. The POST
  // must not repeat X-First, the next GET must have lost the posted body, and the last GET must
  // offer gzip again after the PUT asked for identity. HEAD stands right before DELETE, so a
  // leftover setting that drops the body would show in the DELETE's echo.
  const std::vector<Case> cases = {
      {"GET", std::nullopt, {{"X-First", "one"}}, false, {"\"method\":\"GET\"", "\"X-First\":\"one\""}, {}},
      {"POST", "posted-body", {}, true, {"\"method\":\"POST\"", "posted-body"}, {"X-First"}},
      {"GET", std::nullopt, {}, false, {"\"method\":\"GET\"", "\"data\":\"\""}, {"posted-body", "X-First"}},
      {"PUT", "put-body", {{"Accept-Encoding", "identity"}}, false, {"\"method\":\"PUT\"", "put-body", "identity"}, {}},
      {"HEAD", std::nullopt, {}, false, {}, {}},
      {"DELETE", std::nullopt, {{"X-Last", "two"}}, true, {"\"method\":\"DELETE\"", "\"X-Last\":\"two\""},
       {"put-body", "identity"}},
      {"GET", std::nullopt, {}, false, {"\"method\":\"GET\"", "gzip"}, {"X-Last", "put-body"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.body ? " with a body" : ""));
    httpclient::Request req;
    req.Method = c.method;
    req.URL = echo->URL() + "/anything";
    req.Body = c.body;
    for (const auto& [k, v] : c.headers) req.Headers.Set(k, v);
    auto [ctx, cancel] = c.withDeadline ? base::Context::Background().WithTimeout(std::chrono::seconds(20))
                                        : base::Context::Background().WithCancel();
    auto r = client.Do(ctx, req);
    cancel();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->StatusCode, 200);
    // A HEAD answer carries headers but no body, so its `present` list is empty; status and
    // content type are still checked.
    if (c.method == "HEAD") {
      EXPECT_EQ(r->Body, "");
    }
    for (const auto& text : c.present) EXPECT_NE(r->Body.find(text), std::string::npos) << text << " in " << r->Body;
    for (const auto& text : c.absent) EXPECT_EQ(r->Body.find(text), std::string::npos) << text << " in " << r->Body;
    EXPECT_EQ(r->Headers.Lookup("content-type"), "application/json");
  }
}

TEST(HTTPClient, ProxyFromEnvironment) {
  // Both spellings of http_proxy are set to different values, and the first expectation shows that
  // the lower-case one wins. The no_proxy list mixes a plain host, a space before an entry, a
  // leading dot, an entry without a host and one with a port.
  std::map<std::string, std::string> env = {{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:1"},
                                            {"https_proxy", "http://secure:2"}, {"no_proxy", "skip.test, .corp.test,:x,ports.test:8080"}};
  // The variables come from the map through a callback, so the machine's own proxy settings cannot
  // alter the result.
  auto p = httpclient::EnvProxy::FromEnvironment([&](const char* n) -> std::optional<std::string> {
    auto it = env.find(n);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  EXPECT_EQ(p.For("http://api.test/x"), "http://upper:1");
  EXPECT_EQ(p.For("https://api.test/x"), "http://secure:2");
  // Loopback hosts bypass the proxy although no_proxy does not list them.
  EXPECT_EQ(p.For("http://127.0.0.1:8080/x"), "");
  EXPECT_EQ(p.For("http://localhost/x"), "");
  EXPECT_EQ(p.For("http://skip.test/x"), "");
  EXPECT_EQ(p.For("http://a.corp.test/x"), "");
  // The suffix .corp.test has to end the host name; corp.test at its start is no match, so the
  // proxy applies.
  EXPECT_EQ(p.For("http://corp.test.evil/x"), "http://upper:1");
  // An entry with a port exempts that port only: 8080 goes direct, 9090 uses the proxy.
  EXPECT_EQ(p.For("http://ports.test:8080/x"), "");
  EXPECT_EQ(p.For("http://ports.test:9090/x"), "http://upper:1");
}

}  // namespace
