// The dialer chain: construction errors, the code of each dial outcome,
// logging, the histogram, cancellation and misbehaving proxies.
#include <gtest/gtest.h>

#include "backend/proxy/client.h"
#include "backend/proxy/dialer.h"
#include "capture_logger.h"
#include "experimental/status/source.h"
#include "fake_proxy.h"
#include "metrics/plugin_metrics.h"
#include "peers.h"
#include "support/missing_peer.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using proxytest::FakeProxy;

// Exercises the dialers directly, with closed ports and scripted FakeProxy peers in place of a
// real SOCKS server. A test starts from tlsOptions or insecureOptions, changes what it needs,
// builds the dialer through Client and dials. The outcome is then compared in several places that
// have to agree: the error text, the code DialErrorCode derives from it, and the histogram count
// under that code and the datasource name. The fixture makes the certificates once, and the tests
// read them from its temporary directory.
uint64_t observations(const std::string& code, const std::string& ds) {
  metrics::Sample s;
  metrics::SecureSocksRequestsDuration().WithLabelValues({code, ds, "test-type"}).Snapshot(s);
  return s.sampleCount;
}

// Tests take copies of the options, so a change in one case does not reach the next. The
// certificate files are shared and only read.
class DialerTest : public ::testing::Test {
 protected:
  // Without openssl this returns early and certsOK_ stays false, which SetUp checks before each
  // test.
  static void SetUpTestSuite() {
    if (proxytest::Which("openssl").empty()) return;
    dir_ = new proxytest::TempDir();
    certsOK_ = proxytest::Certs::Make(dir_->path(), certs_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!certsOK_) PLUMA_SKIP_WITHOUT_PEER() << "openssl command-line tool missing or failing: certificates cannot be made";
  }

  // The dial limit is 1 s, so that cases with a silent proxy end quickly. Nothing is dialled here:
  // the address is used once a test dials.
  static Options tlsOptions(const std::string& name, const std::string& address) {
    Options o;
    o.Enabled = true;
    o.DatasourceName = name;
    o.DatasourceType = "test-type";
    o.Timeouts = TimeoutOptions{1s, 30s};
    ClientCfg c;
    c.RootCAsVals = {proxytest::ReadFile(certs_.ca)};
    c.ClientCertVal = proxytest::ReadFile(certs_.client);
    c.ClientKeyVal = proxytest::ReadFile(certs_.clientKey);
    c.ProxyAddress = address;
    c.ServerName = "proxy.test";
    o.ClientCfg = c;
    return o;
  }
  static Options insecureOptions(const std::string& name, const std::string& address) {
    Options o = tlsOptions(name, address);
    // Replaces the whole ClientCfg, so no certificates or server name are left over from
    // tlsOptions. Only the address and AllowInsecure are then set.
    o.ClientCfg = ClientCfg{};
    o.ClientCfg->ProxyAddress = address;
    o.ClientCfg->AllowInsecure = true;
    return o;
  }

  // Holds the files that the paths in certs_ point to, so it has to last until the suite ends.
  static inline proxytest::TempDir* dir_ = nullptr;
  static inline proxytest::Certs certs_;
  static inline bool certsOK_ = false;
};

// Each case spoils one part of a valid configuration and expects building the dialer to fail with
// the exact text. Port 1 is just a placeholder address, as no dial takes place.
TEST_F(DialerTest, ConstructionErrors) {
  // Read once up front; the cases that mix up certificates and keys capture these strings by
  // reference.
  std::string ca = proxytest::ReadFile(certs_.ca), cert = proxytest::ReadFile(certs_.client),
              key = proxytest::ReadFile(certs_.clientKey);
  struct Case {
    const char* name;
    std::function<void(ClientCfg&)> change;
    std::string message;
  } cases[] = {
      {"root not PEM", [](ClientCfg& c) { c.RootCAsVals = {"not a certificate"}; },
       "instantiating tls dialer: root ca is invalid"},
      {"key where a root belongs", [&](ClientCfg& c) { c.RootCAsVals = {key}; },
       "instantiating tls dialer: root ca is invalid"},
      {"second root broken", [&](ClientCfg& c) { c.RootCAsVals = {ca, "junk"}; },
       "instantiating tls dialer: root ca is invalid"},
      {"certificate block with a bad body",
       [](ClientCfg& c) { c.RootCAsVals = {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}; },
       "instantiating tls dialer: failed to append CA certificate to pool"},
      {"no roots", [](ClientCfg& c) { c.RootCAsVals.clear(); },
       "instantiating tls dialer: one or more root ca are required"},
      {"client certificate not PEM", [](ClientCfg& c) { c.ClientCertVal = "garbage"; },
       "instantiating tls dialer: tls: failed to find any PEM data in certificate input"},
      {"client key not PEM", [](ClientCfg& c) { c.ClientKeyVal = "garbage"; },
       "instantiating tls dialer: tls: failed to find any PEM data in key input"},
      {"certificate and key swapped", [&](ClientCfg& c) { std::swap(c.ClientCertVal, c.ClientKeyVal); },
       "instantiating tls dialer: tls: failed to find certificate PEM data in certificate input, but did find a "
       "private key; PEM inputs may have been switched"},
      {"key of another certificate",
       [&](ClientCfg& c) { c.ClientKeyVal = proxytest::ReadFile(certs_.otherClientKey); },
       "instantiating tls dialer: tls: private key does not match public key"},
      {"root file missing",
       [&](ClientCfg& c) {
         // The inline roots are removed, so that the roots have to come from the file path set
         // next.
         c.RootCAsVals.clear();
         c.RootCAs = {dir_->path() + "/missing.pem"};
       },
       "instantiating tls dialer: open " + dir_->path() + "/missing.pem: no such file or directory"},
      {"root file holds a key",
       [&](ClientCfg& c) {
         c.RootCAsVals.clear();
         c.RootCAs = {certs_.clientKey};
       },
       "instantiating tls dialer: root ca is invalid"},
      {"client certificate file missing",
       [&](ClientCfg& c) {
         c.RootCAsVals.clear();
         // A good root file gets the check past the roots, so that the client certificate is what
         // fails.
         c.RootCAs = {certs_.ca};
         // ClientCertVal still holds a good certificate at this point, yet the expected error
         // comes from opening this path.
         c.ClientCert = dir_->path() + "/nope.pem";
         c.ClientKey = certs_.clientKey;
       },
       "instantiating tls dialer: open " + dir_->path() + "/nope.pem: no such file or directory"},
  };
  for (const auto& tc : cases) {
    // Fresh options for each case, since change edits them in place.
    Options o = tlsOptions("construction", "127.0.0.1:1");
    tc.change(*o.ClientCfg);
    auto d = Client(o).NewSecureSocksProxyContextDialer();
    ASSERT_FALSE(d.ok()) << tc.name;
    EXPECT_EQ(d.error().Message(), tc.message) << tc.name;
  }

  // Files instead of values work too.
  Options files = tlsOptions("construction", "127.0.0.1:1");
  files.ClientCfg->RootCAsVals.clear();
  files.ClientCfg->RootCAs = {certs_.ca};
  files.ClientCfg->ClientCert = certs_.client;
  files.ClientCfg->ClientKey = certs_.clientKey;
  EXPECT_TRUE(Client(files).NewSecureSocksProxyContextDialer().ok());

  // Insecure needs no certificates at all.
  EXPECT_TRUE(Client(insecureOptions("construction", "127.0.0.1:1")).NewSecureSocksProxyContextDialer().ok());
}

// Covers when the proxy counts as enabled and what configuring a Transport does to it. Asking for
// a dialer with Enabled false is an error.
TEST_F(DialerTest, EnabledAndTransport) {
  Options o = insecureOptions("transport", "127.0.0.1:1");
  Options off = o;
  off.Enabled = false;
  auto d = Client(off).NewSecureSocksProxyContextDialer();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "proxy not enabled");

  Options noCfg = o;
  // Enabled is still true here, but without a ClientCfg the proxy does not count as enabled.
  noCfg.ClientCfg.reset();
  EXPECT_FALSE(Client(noCfg).SecureSocksProxyEnabled());
  EXPECT_FALSE(Client(std::nullopt).SecureSocksProxyEnabled());
  EXPECT_TRUE(Client(o).SecureSocksProxyEnabled());

  Transport untouched;
  // Configuring with the proxy not enabled is no error: it returns an empty one and leaves the
  // transport's URL unset.
  EXPECT_FALSE(Client(noCfg).ConfigureSecureSocksHTTPProxy(untouched));
  EXPECT_TRUE(untouched.SocksProxyURL.empty());

  Transport shared;
  // The options are valid, so the refusal comes from this flag alone, and the URL must stay unset.
  shared.SharedDefault = true;
  auto err = Client(o).ConfigureSecureSocksHTTPProxy(shared);
  EXPECT_EQ(err.Message(), "use of the httpclient.DefaultTransport is not allowed with secure proxy");
  EXPECT_TRUE(shared.SocksProxyURL.empty());

  Transport t1, t2;
  ASSERT_FALSE(Client(o).ConfigureSecureSocksHTTPProxy(t1));
  ASSERT_FALSE(Client(o).ConfigureSecureSocksHTTPProxy(t2));
  EXPECT_EQ(t1.Hold, t2.Hold);  // one bridge for equal options
  // With rfind at position 0 this is a "starts with" test. The socks5h scheme makes curl hand the
  // host name to the proxy instead of resolving it first.
  EXPECT_EQ(t1.SocksProxyURL.rfind("socks5h://", 0), 0u);
  EXPECT_NE(t1.SocksProxyURL.find("@127.0.0.1:"), std::string::npos);

  Transport bad;
  Options broken = tlsOptions("transport", "127.0.0.1:1");
  broken.ClientCfg->RootCAsVals = {"x"};
  // The dialer's construction error comes through with the same text as from
  // NewSecureSocksProxyContextDialer.
  EXPECT_EQ(Client(broken).ConfigureSecureSocksHTTPProxy(bad).Message(), "instantiating tls dialer: root ca is invalid");
}

TEST_F(DialerTest, CodeMapping) {
  // Wraps the text the way a failed dial does, giving for example "socks connect tcp p:1->t:2:
  // unexpected EOF". The code is derived from what such an error says.
  auto op = [](const std::string& inner) { return NewOpError("socks connect", "tcp", "p:1", "t:2", base::Error::New(inner)); };
  struct Case {
    // Codes 1 to 8 are the SOCKS5 reply numbers. A reply outside that range keeps its own number,
    // as with 42, and a text that matches nothing known becomes socks_unknown_error.
    std::string inner, code;
  } cases[] = {
      {"unknown error general SOCKS server failure", "1"},
      {"unknown error connection not allowed by ruleset", "2"},
      {"unknown error network unreachable", "3"},
      {"unknown error host unreachable", "4"},
      {"dial tcp p:1: connect: connection refused", "5"},
      {"unknown error TTL expired", "6"},
      {"unknown error command not supported", "7"},
      {"unknown error address type not supported", "8"},
      {"unexpected EOF", "eof_error"},
      {"read tcp p:1: i/o timeout", "io_timeout_error"},
      {"dial tcp p:1: context canceled", "context_canceled_error"},
      {"operation was canceled", "context_canceled_error"},
      {"unknown error unknown code: 42", "42"},
      {"username/password authentication failed", "socks_unknown_error"},
  };
  for (const auto& c : cases) EXPECT_EQ(DialErrorCode(op(c.inner)), c.code) << c.inner;
  // The same words inside an op error give "5"; without that wrapping the result is dial_error.
  EXPECT_EQ(DialErrorCode(base::Error::New("connection refused")), "dial_error");
  EXPECT_EQ(DialErrorCode({}), "0");
}

// The context is cancelled before the dial starts, so nothing may be counted. CancelDuringDial
// covers the other case, where the dial is under way and is counted once.
TEST_F(DialerTest, CancelledContextIsNotObserved) {
  auto log = std::make_shared<proxytest::CaptureLogger>();
  auto inner = std::make_shared<TCPDialer>(1s, 30s);
  InstrumentedDialer d(inner, "cancelled-ds", "test-type", log);
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  // Adds up the series for a cancelled and for a successful dial, so that a count under either
  // would show.
  uint64_t before = observations("context_canceled_error", "cancelled-ds") + observations("0", "cancelled-ds");
  auto c = d.DialContext(ctx, "tcp", "localhost:80");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled()));
  EXPECT_EQ(observations("context_canceled_error", "cancelled-ds") + observations("0", "cancelled-ds"), before);
  // An assertion, because the next lines index the first entry. The level is debug, whereas a
  // failed dial logs an error.
  ASSERT_EQ(log->Lines().size(), 1u);
  EXPECT_EQ(log->Lines()[0].level, "debug");
  EXPECT_EQ(log->Lines()[0].msg, "context cancelled or deadline exceeded, returning context error");
}

TEST_F(DialerTest, ProxyDownIsCodeFiveAndDownstream) {
  int port = proxytest::FreePort();  // nothing listens here
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto log = std::make_shared<proxytest::CaptureLogger>();
  // Both paths expect the same text and code, because the TCP connect fails before any TLS
  // handshake begins.
  for (bool tls : {false, true}) {
    std::string name = tls ? "down-tls" : "down-plain";
    Options o = tls ? tlsOptions(name, addr) : insecureOptions(name, addr);
    auto d = Client(o, log).NewSecureSocksProxyContextDialer();
    ASSERT_TRUE(d.ok()) << d.error().Message();
    uint64_t before = observations("5", name);
    auto c = (*d)->DialContext(base::Context::Background(), "tcp", "localhost:80");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(),
              "socks connect tcp " + addr + "->localhost:80: dial tcp " + addr + ": connect: connection refused");
    EXPECT_EQ(status::SourceOf(c.error()), status::SourceDownstream);
    EXPECT_EQ(observations("5", name), before + 1);
  }
  auto lines = log->Lines();
  // One line from each round, as both share this logger; the first is from the plain round.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_EQ(lines[0].msg, "received opErr from dialer");
  EXPECT_EQ(lines[0].Get("network"), "tcp");
  EXPECT_EQ(lines[0].Get("addr"), "localhost:80");
  // The logged code is the same one the histogram was counted under.
  EXPECT_EQ(lines[0].Get("code"), "5");
  EXPECT_NE(lines[0].Get("opErr").find("connection refused"), std::string::npos);
}

// Proxies that hang up, answer garbage, stay silent or refuse: each dial
// ends within its time limit with the expected code, for both the plain and
// the TLS path.
TEST_F(DialerTest, MisbehavingProxies) {
  struct Case {
    const char* name;
    FakeProxy::Behaviour behaviour;
    bool tls;
    std::string code;
    // An empty value accepts any ending, as in the "tls garbage" case, where only the prefix and
    // the code are checked.
    std::string messageEnd;  // of the text after "socks connect tcp A->B: "
  };
  // Reads before returning, because on Linux closing a socket with unread data sends a reset, and
  // the client would then not see the EOF expected here.
  auto closeAfterGreeting = [](int fd, const std::atomic<bool>&) { FakeProxy::ReadSome(fd); };
  auto garbage = [](int fd, const std::atomic<bool>&) {
    FakeProxy::ReadSome(fd);
    // A plain SOCKS client takes the first byte as the protocol version. "H" is 72 in ASCII, hence
    // "unexpected protocol version 72".
    FakeProxy::Send(fd, "HTTP/1.0 400 Bad Request\r\n\r\n");
  };
  // Holds the connection open without a word until the fake is stopped, so only the client's own
  // time limit can end the dial.
  auto silent = [](int, const std::atomic<bool>& stop) { FakeProxy::WaitStop(stop); };
  auto replyWith = [](uint8_t code) {
    // Captures code by value, because the parameter is gone by the time the behaviour runs.
    return [code](int fd, const std::atomic<bool>&) {
      FakeProxy::ReadSome(fd);
      // The length is given because the second byte is zero, which would otherwise end the string
      // early.
      FakeProxy::Send(fd, std::string("\x05\x00", 2));  // no authentication
      FakeProxy::ReadSome(fd);
      // A SOCKS5 reply of 10 bytes: version, code, a reserved zero, address type 1 for IPv4, four
      // address bytes and two port bytes. With code 2 the client reports the ruleset refusal.
      FakeProxy::Send(fd, std::string("\x05", 1) + static_cast<char>(code) + std::string("\x00\x01\0\0\0\0\0\0", 8));
    };
  };
  auto noMethods = [](int fd, const std::atomic<bool>&) {
    FakeProxy::ReadSome(fd);
    // In SOCKS5, 0xff as the chosen method means that the server accepts none of those offered.
    FakeProxy::Send(fd, std::string("\x05\xff", 2));
  };
  Case cases[] = {
      {"plain hang-up", closeAfterGreeting, false, "eof_error", ": EOF"},
      {"plain garbage", garbage, false, "socks_unknown_error", ": unexpected protocol version 72"},
      {"plain silent", silent, false, "io_timeout_error", ": i/o timeout"},
      {"refused by ruleset", replyWith(2), false, "2", ": unknown error connection not allowed by ruleset"},
      {"unknown reply", replyWith(42), false, "42", ": unknown error unknown code: 42"},
      {"no acceptable method", noMethods, false, "socks_unknown_error", ": no acceptable authentication methods"},
      {"tls hang-up", closeAfterGreeting, true, "eof_error", ": EOF"},
      {"tls garbage", garbage, true, "socks_unknown_error", ""},
      {"tls silent", silent, true, "io_timeout_error", ": i/o timeout"},
  };
  for (auto& tc : cases) {
    FakeProxy fake(tc.behaviour);
    // A name of its own for each case, so the histogram count can be compared with 1 without an
    // earlier reading.
    std::string name = std::string("fake ") + tc.name;
    Options o = tc.tls ? tlsOptions(name, fake.Address()) : insecureOptions(name, fake.Address());
    if (!tc.tls && tc.code == "2") o.Auth.reset();
    auto d = Client(o, std::make_shared<proxytest::CaptureLogger>()).NewSecureSocksProxyContextDialer();
    ASSERT_TRUE(d.ok()) << d.error().Message();
    auto start = std::chrono::steady_clock::now();
    // The .invalid domain is reserved and does not resolve, so looking the name up locally would
    // fail before the proxy's behaviour could show.
    auto c = (*d)->DialContext(base::Context::Background(), "tcp", "example.invalid:443");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(c.ok()) << tc.name;
    const std::string& m = c.error().Message();
    EXPECT_EQ(m.rfind("socks connect tcp " + fake.Address() + "->example.invalid:443: ", 0), 0u) << m;
    // The size is checked first: the lengths are unsigned, so a message shorter than the ending
    // would wrap the subtraction and make substr throw.
    EXPECT_TRUE(m.size() >= tc.messageEnd.size() && m.substr(m.size() - tc.messageEnd.size()) == tc.messageEnd)
        << tc.name << ": " << m;
    // Derives the code again from the returned error; the next check looks for a count under that
    // same code.
    EXPECT_EQ(DialErrorCode(c.error()), tc.code) << tc.name << ": " << m;
    EXPECT_EQ(observations(tc.code, name), 1u) << tc.name;
    EXPECT_EQ(status::SourceOf(c.error()), status::SourceDownstream);
    EXPECT_LT(took, 3s) << tc.name;  // the 1 s dial limit holds
  }
}

TEST_F(DialerTest, CancelDuringDial) {
  FakeProxy fake([](int, const std::atomic<bool>& stop) { FakeProxy::WaitStop(stop); });
  Options o = insecureOptions("cancel-mid", fake.Address());
  // Both limits are far above the 2 s bound below, so only the cancellation can end the dial in
  // time.
  o.Timeouts = TimeoutOptions{30s, 30s};
  auto d = Client(o, std::make_shared<proxytest::CaptureLogger>()).NewSecureSocksProxyContextDialer();
  ASSERT_TRUE(d.ok());
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // The initialiser makes a copy under a plain name, since cancel is a structured binding and not
  // every language standard lets a lambda capture one directly.
  std::thread t([cancel = cancel] {
    // Gives the dial time to connect and start waiting for the silent proxy, so the cancellation
    // meets it midway.
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto c = (*d)->DialContext(ctx, "tcp", "localhost:80");
  // Joined before the first assertion: a failing ASSERT returns at once, and destroying a thread
  // that is still joinable ends the process.
  t.join();
  ASSERT_FALSE(c.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(DialErrorCode(c.error()), "context_canceled_error") << c.error().Message();
  EXPECT_EQ(observations("context_canceled_error", "cancel-mid"), 1u);
}

}  // namespace
}  // namespace proxy
