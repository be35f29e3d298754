// The loopback bridge with libcurl in front and the real secure proxy
// (a SOCKS5 server behind stunnel) behind it.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "backend/proxy/bridge.h"
#include "backend/proxy/client.h"
#include "capture_logger.h"
#include "experimental/status/source.h"
#include "metrics/plugin_metrics.h"
#include "peers.h"
#include "support/missing_peer.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;

uint64_t observations(const std::string& code, const std::string& ds) {
  metrics::Sample s;
  metrics::SecureSocksRequestsDuration().WithLabelValues({code, ds, "test-type"}).Snapshot(s);
  return s.sampleCount;
}

struct Fetch {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  // Curl's own port on its connection to the bridge. The failure test passes it to TakeDialError
  // to find the dial error that belongs to this request.
  long localPort = 0;
  std::string error;
};

// Curl may deliver a body in several pieces, hence the append. Returning anything other than s * n
// would make curl abort the transfer.
size_t collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// Makes and frees a handle on each call, so no connection is pooled from one fetch to the next and
// threads can call it side by side.
Fetch fetch(const std::string& url, const std::string& proxyURL) {
  Fetch f;
  CURL* h = curl_easy_init();
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, proxyURL.c_str());
  // Setting this option stops curl from taking its no-proxy list from the environment, where an
  // entry for localhost would send the request past the bridge.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  // Longer than the 5 s dial limit in options(), so a dial that times out is reported by the
  // bridge before curl itself gives up.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  // Keeps curl from using signals for timeouts, which matters because one test runs fetch in eight
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  f.code = curl_easy_perform(h);
  // Both values must be read before the cleanup frees the handle. The status stays 0 when no
  // response arrived, as with a refused proxy connection.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_getinfo(h, CURLINFO_LOCAL_PORT, &f.localPort);
  f.error = err;
  curl_easy_cleanup(h);
  return f;
}

// Records the targets the bridge asked for, then dials on.
class RecordingDialer : public ContextDialer {
 public:
  explicit RecordingDialer(std::shared_ptr<const ContextDialer> inner) : inner_(std::move(inner)) {}
  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                  std::string_view address) const override {
    {
      // The lock covers the append alone, so parallel dials do not wait for each other. Recording
      // comes first, so a dial that then fails is listed too.
      std::lock_guard lock(mu_);
      targets_.emplace_back(address);
    }
    return inner_->DialContext(ctx, network, address);
  }
  std::vector<std::string> Targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  std::shared_ptr<const ContextDialer> inner_;
  mutable std::mutex mu_;  // guards targets_
  mutable std::vector<std::string> targets_;
};

class BridgeTest : public ::testing::Test {
 protected:
  // Fills missing_ with the first thing found lacking, and SetUp checks it before each test. An
  // early return leaves proxy_ and target_ null.
  static void SetUpTestSuite() {
    // Done here while no test threads run: otherwise the first curl_easy_init would do it
    // implicitly, possibly from several threads at once.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    missing_ = proxytest::SecureProxy::MissingTool();
    if (!missing_.empty()) return;
    dir_ = new proxytest::TempDir();
    if (!proxytest::Certs::Make(dir_->path(), certs_)) {
      missing_ = "openssl (certificate generation failed)";
      return;
    }
    proxy_ = new proxytest::SecureProxy();
    if (!proxy_->Start(certs_, "pluma", "proxy-pass")) missing_ = "a working SOCKS5 server/stunnel4 set-up";
    target_ = new proxytest::HttpTarget();
  }
  // Deletes in the reverse order of creation. After an early return in the set-up some pointers
  // are still null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete target_;
    delete proxy_;
    delete dir_;
    target_ = nullptr;
    proxy_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!missing_.empty()) PLUMA_SKIP_WITHOUT_PEER() << "needs " << missing_ << " (scripts/install-deps.sh)";
  }

  // A working configuration that the failure cases then spoil one setting at a time. The
  // certificates go in as PEM text read from the files, and ServerName is the name the proxy's
  // certificate is checked against.
  static Options options(const std::string& name) {
    Options o;
    o.Enabled = true;
    o.DatasourceName = name;
    o.DatasourceType = "test-type";
    o.Auth = AuthOptions{"pluma", "proxy-pass"};
    o.Timeouts = TimeoutOptions{5s, 30s};
    ClientCfg c;
    c.RootCAsVals = {proxytest::ReadFile(certs_.ca)};
    c.ClientCertVal = proxytest::ReadFile(certs_.client);
    c.ClientKeyVal = proxytest::ReadFile(certs_.clientKey);
    c.ProxyAddress = proxy_->TLSAddress();
    c.ServerName = "proxy.test";
    o.ClientCfg = c;
    return o;
  }

  // Wraps the dialer in a RecordingDialer even when the caller passes no rec, so the bridge runs
  // the same path in all tests.
  static std::shared_ptr<Bridge> bridgeFor(const Options& o, std::shared_ptr<RecordingDialer>* rec = nullptr) {
    auto d = Client(o, std::make_shared<proxytest::CaptureLogger>()).NewSecureSocksProxyContextDialer();
    EXPECT_TRUE(d.ok()) << d.error().Message();
    auto r = std::make_shared<RecordingDialer>(*d);
    if (rec) *rec = r;
    auto b = Bridge::Start(r);
    EXPECT_TRUE(b.ok());
    return *b;
  }
  static std::string targetURL(const std::string& host = "localhost") {
    return "http://" + host + ":" + std::to_string(target_->Port()) + "/get";
  }

  static inline std::string missing_;
  static inline proxytest::TempDir* dir_ = nullptr;
  static inline proxytest::Certs certs_;
  static inline proxytest::SecureProxy* proxy_ = nullptr;
  static inline proxytest::HttpTarget* target_ = nullptr;
};

TEST_F(BridgeTest, FetchGoesThroughTheProxyOnly) {
  std::shared_ptr<RecordingDialer> rec;
  auto bridge = bridgeFor(options("ok-ds"), &rec);
  // Earlier dials under this name would still be counted, so the check below looks for a rise of
  // exactly one.
  uint64_t before = observations("0", "ok-ds");

  Fetch f = fetch(targetURL(), *bridge->URL());
  ASSERT_EQ(f.code, CURLE_OK) << f.error;
  EXPECT_EQ(f.status, 200);
  // The target was reached from the proxy's outgoing address, not directly.
  EXPECT_EQ(f.body, "peer=127.0.0.2");
  // The name travelled unresolved to the proxy, which resolved it.
  ASSERT_EQ(rec->Targets(), std::vector<std::string>{"localhost:" + std::to_string(target_->Port())});
  // At least one, not exactly one: the proxy and target serve the whole suite, so connections of
  // other tests may be in the count.
  EXPECT_GE(proxy_->ConnectionsTo(target_->Port()), 1u) << proxytest::ReadFile(proxy_->SocksLog());
  EXPECT_NE(proxytest::ReadFile(proxy_->TLSLog()).find("accepted connection"), std::string::npos);
  EXPECT_EQ(observations("0", "ok-ds"), before + 1);

  // A direct fetch shows the other peer address: the check above means something.
  Fetch direct = fetch(targetURL("127.0.0.1"), "");
  EXPECT_EQ(direct.body, "peer=127.0.0.1");
}

TEST_F(BridgeTest, ConnectionsAreReusedAndConcurrent) {
  auto bridge = bridgeFor(options("reuse-ds"));
  std::string url = *bridge->URL();
  // A handle kept across requests, unlike fetch, because curl's connection pool lives in the
  // handle.
  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_PROXY, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_URL, targetURL().c_str());
  for (int i = 0; i < 5; ++i) ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
  curl_easy_cleanup(h);
  EXPECT_EQ(bridge->GetStats().relayed, 1u);  // one pooled connection for five requests

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Each thread gets its own handle inside fetch, since a curl handle must not be used by two
      // threads at once. The results are counted here and checked after the join.
      if (fetch(targetURL(), url).body == "peer=127.0.0.2") ok++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

TEST_F(BridgeTest, FailuresReachTheClientAsDownstreamErrors) {
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    std::string contains;  // one of the "|"-separated texts
    // The expected histogram code; empty skips that check. The certificate refusal leaves it empty
    // because its error can take several forms.
    std::string code;
  } cases[] = {
      {"wrong client certificate",
       [](Options& o) {
         // Certificate and key change together. With only one replaced, building the dialer would
         // fail on a key mismatch and nothing would reach the proxy.
         o.ClientCfg->ClientCertVal = proxytest::ReadFile(certs_.otherClient);
         o.ClientCfg->ClientKeyVal = proxytest::ReadFile(certs_.otherClientKey);
       },
       // In TLS 1.3 the client finishes its handshake before the proxy
       // checks the certificate: the refusal shows on the next read or write.
       ": remote error: tls: unknown ca|: connection reset by peer|: EOF", ""},
      {"wrong CA", [](Options& o) { o.ClientCfg->RootCAsVals = {proxytest::ReadFile(certs_.otherCa)}; },
       ": tls: failed to verify certificate: ", "socks_unknown_error"},
      {"wrong server name", [](Options& o) { o.ClientCfg->ServerName = "other.test"; },
       ": tls: failed to verify certificate: hostname mismatch", "socks_unknown_error"},
      {"wrong SOCKS password", [](Options& o) { o.Auth->Password = "wrong"; },
       ": username/password authentication failed", "socks_unknown_error"},
      {"proxy down",
       [](Options& o) { o.ClientCfg->ProxyAddress = "127.0.0.1:" + std::to_string(proxytest::FreePort()); },
       ": connect: connection refused", "5"},
  };
  for (const auto& tc : cases) {
    // A name per case gives each its own histogram series, so the count below can be compared with
    // 1 directly.
    std::string name = std::string("fail ") + tc.name;
    Options o = options(name);
    tc.change(o);
    auto bridge = bridgeFor(o);
    Fetch f = fetch(targetURL(), *bridge->URL());
    EXPECT_NE(f.code, CURLE_OK) << tc.name;
    EXPECT_EQ(f.body, "") << tc.name;
    base::Error err = bridge->TakeDialError(static_cast<uint16_t>(f.localPort));
    ASSERT_TRUE(err) << tc.name << " (curl: " << f.error << ")";
    EXPECT_EQ(status::SourceOf(err), status::SourceDownstream) << tc.name;
    // Built from the changed options, so the "proxy down" case expects its own unused port here.
    std::string prefix = "socks connect tcp " + o.ClientCfg->ProxyAddress + "->localhost:" + std::to_string(target_->Port()) + ": ";
    EXPECT_EQ(err.Message().rfind(prefix, 0), 0u) << err.Message();
    if (!tc.contains.empty()) {
      bool found = false;
      // Tries each alternative in turn. For ": a|: b" the first pass finds the bar at 3 and tests
      // ": a"; the second starts at 4, finds no bar and tests the rest, as substr stops at the end
      // of the string.
      for (size_t start = 0, bar;; start = bar + 1) {
        bar = tc.contains.find('|', start);
        found |= err.Message().find(tc.contains.substr(start, bar - start)) != std::string::npos;
        // Must come after the test, or the last alternative is missed, and before the step, where
        // npos + 1 wraps to 0 and the loop would start over.
        if (bar == std::string::npos) break;
      }
      EXPECT_TRUE(found) << tc.name << ": " << err.Message();
    }
    if (!tc.code.empty()) {
      EXPECT_EQ(observations(tc.code, name), 1u) << tc.name << ": " << err.Message();
    }
    EXPECT_FALSE(bridge->TakeDialError(static_cast<uint16_t>(f.localPort))) << "taken once";
  }
}

TEST_F(BridgeTest, OnlyItsOwnCredentialsGetThrough) {
  std::shared_ptr<RecordingDialer> rec;
  auto bridge = bridgeFor(options("creds-ds"), &rec);
  std::string good = *bridge->URL();
  std::string port = std::to_string(bridge->Port());
  EXPECT_NE(fetch(targetURL(), "socks5h://x:y@127.0.0.1:" + port).code, CURLE_OK);
  EXPECT_NE(fetch(targetURL(), "socks5h://127.0.0.1:" + port).code, CURLE_OK);
  // Both attempts were refused before the bridge dialled, so no target was recorded.
  EXPECT_TRUE(rec->Targets().empty());
  EXPECT_EQ(bridge->GetStats().authFailures, 2u);
  EXPECT_EQ(fetch(targetURL(), good).code, CURLE_OK);
  // Two bridges never share credentials.
  auto other = bridgeFor(options("creds-ds2"));
  // Compares the part before the "@", which holds the credentials. Whole URLs would differ by port
  // alone and prove nothing.
  EXPECT_NE(other->URL()->substr(0, other->URL()->find('@')), good.substr(0, good.find('@')));
}

TEST_F(BridgeTest, StoppingEndsOpenRelaysAndDials) {
  auto bridge = bridgeFor(options("stop-ds"));
  CURL* h = curl_easy_init();
  std::string body;
  // Curl copies string options, so the handle can still be used after the bridge and its URL are
  // gone.
  curl_easy_setopt(h, CURLOPT_PROXY, bridge->URL()->c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_URL, targetURL().c_str());
  ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
  EXPECT_EQ(bridge->GetStats().active, 1u);  // the pooled connection stays open
  auto start = std::chrono::steady_clock::now();
  // Curl keeps its end of the idle connection open meanwhile, so a stop that waited for the client
  // to hang up would not return.
  bridge.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The pooled connection is gone: the next request fails instead of leaking around.
  body.clear();
  EXPECT_NE(curl_easy_perform(h), CURLE_OK);
  curl_easy_cleanup(h);
}

}  // namespace
}  // namespace proxy
