// Upstream connections through the real executable when many data sources
// reach the same upstream: they share connection pools, so hundreds of data
// sources fit under a low descriptor limit (set in the child with prlimit);
// the soft limit is raised to the hard one at start; running out of
// descriptors fails with a text that names the cause; and nothing of one
// data source (credentials, cookies, a client certificate) reaches another
// through a shared connection.
#include <dirent.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/plugin_host.h"
#include "e2e/specs/spec_plugin.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "pluginv2/backend.grpc.pb.h"
#include "support/missing_peer.h"
#include "support/nginx_peer.h"
#include "support/peers.h"
#include "support/raw_peer.h"

namespace {

const std::string kPluma = e2e::BuiltExecutable("src/pkg/pluma");
constexpr const char* kPrlimit = "/usr/bin/prlimit";

long openDescriptors(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  long n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// What the open descriptors are ("socket:[...]" x 12, ...), for failures.
std::string descriptorKinds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::map<std::string, int> kinds;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256] = {};
      ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      std::string kind = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
      kinds[kind.substr(0, kind.find(':'))]++;
    }
    closedir(d);
  }
  std::string out;
  for (const auto& [k, n] : kinds) out += k + " x " + std::to_string(n) + ", ";
  return out;
}

// "Max open files  <soft>  <hard>  files" of /proc/<pid>/limits.
std::pair<std::string, std::string> openFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

struct Answer {
  std::string error, errorSource, frame;  // frame: the first, as frame JSON
  int status = 0;
  bool grpcOk = false;
};

struct DataSource {
  int64_t id = 0;
  std::string jsonData = "{}";
  std::map<std::string, std::string> secure;
};

// pluma started as the host starts it, under `prlimit --nofile=soft:hard`.
class LimitedPlugin {
 public:
  LimitedPlugin(const std::string& nofile, std::map<std::string, std::string> env) {
    proc_ = std::make_unique<e2e::PluginProcess>(
        kPrlimit, std::vector<std::string>{"--nofile=" + nofile, "--", kPluma}, std::move(env));
    auto hs = proc_->ReadHandshake(std::chrono::seconds(60));
    if (hs) channel_ = proc_->Connect(*hs);
    // The log of many calls is read as it comes, as a host does.
    drainer_ = std::thread([this] {
      while (!stop_) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          log_ += proc_->Stderr();
          if (log_.size() > (4u << 20)) log_.erase(0, log_.size() - (1u << 20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~LimitedPlugin() {
    stop_ = true;
    drainer_.join();
    if (channel_) {
      plugin::Empty in, out;
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
      plugin::GRPCController::NewStub(channel_)->Shutdown(&ctx, in, &out);
      proc_->WaitExit(std::chrono::seconds(30));
    }
  }
  bool started() const { return channel_ != nullptr; }
  pid_t pid() const { return proc_->pid(); }
  // The last lines of the log above debug level, and how the process ended
  // if it did.
  std::string LogTail() {
    std::lock_guard<std::mutex> lock(mu_);
    log_ += proc_->Stderr();
    std::string out;
    std::istringstream lines(log_);
    for (std::string line; std::getline(lines, line);)
      if (line.find("\"@level\":\"debug\"") == std::string::npos) out += line.substr(0, 1000) + "\n";
    if (out.size() > 6000) out.erase(0, out.size() - 6000);
    int status = 0;
    if (!proc_->Alive(&status)) out += "plugin exited, wait status " + std::to_string(status) + "\n";
    return out;
  }

  Answer Query(const DataSource& ds, const std::string& queryJSON, int deadlineMs = 30000) {
    pluginv2::QueryDataRequest req;
    auto* pc = req.mutable_plugincontext();
    pc->set_orgid(1);
    pc->set_pluginid("vantora-pluma-datasource");
    pc->mutable_user()->set_login("pool-tester");
    auto* s = pc->mutable_datasourceinstancesettings();
    s->set_id(ds.id);
    s->set_uid("pool-ds-" + std::to_string(ds.id));
    s->set_name("pool data source " + std::to_string(ds.id));
    s->set_jsondata(ds.jsonData);
    s->set_lastupdatedms(1700000000000);
    for (const auto& [k, v] : ds.secure) (*s->mutable_decryptedsecurejsondata())[k] = v;
    req.set_format(pluginv2::DataFrameFormat::JSON);
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_json(queryJSON);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(deadlineMs));
    pluginv2::QueryDataResponse resp;
    Answer a;
    auto st = pluginv2::Data::NewStub(channel_)->QueryData(&ctx, req, &resp);
    if (!st.ok()) {
      a.error = "grpc: " + st.error_message();
      return a;
    }
    a.grpcOk = true;
    const auto& r = resp.responses().at("A");
    a.error = r.error();
    a.errorSource = r.errorsource();
    a.status = r.status();
    if (r.frames_size() > 0) a.frame = r.frames(0);
    return a;
  }

 private:
  std::unique_ptr<e2e::PluginProcess> proc_;
  std::shared_ptr<grpc::Channel> channel_;
  std::mutex mu_;
  std::string log_;
  std::atomic<bool> stop_{false};
  std::thread drainer_;
};

std::map<std::string, std::string> serversAt(const std::string& httpbin, const std::string& echo) {
  return {{"PLUMA_SERVER_URL_HTTPBIN", httpbin}, {"PLUMA_SERVER_URL_POSTMAN_ECHO", echo}};
}

// Data sources of the embedded spec, each on one of its two services.
DataSource echoSource(int64_t id, const std::string& service) {
  DataSource ds;
  ds.id = id;
  ds.jsonData = R"({"services":{")" + service + R"(":{"server":{"id":")" + service + R"("}}}})";
  return ds;
}
std::string echoQuery(const std::string& service) { return R"({"serviceId":")" + service + R"("})"; }

// nginx answering GET /get as the echo services do, with a marker header.
constexpr const char* kEchoLocation =
    "  location = /get { default_type application/json;"
    " return 200 '{\"headers\":{\"Host\":\"127.0.0.1\",\"X-Pool-Test\":\"answered\"}}'; }\n";

bool startEchoNginx(support::NginxPeer& nginx, std::string* why) {
  if (!nginx.Prepare("pluma-pools-nginx", why)) return false;
  return nginx.Start(" keepalive_requests 100000;\n",
                     " server {\n  listen 127.0.0.1:" + std::to_string(nginx.Port()) + ";\n" + kEchoLocation + " }\n",
                     why);
}

TEST(ConnectionPools, ManyDataSourcesFitUnderALowDescriptorLimit) {
  std::string why;
  support::NginxPeer nginx;
  if (!startEchoNginx(nginx, &why)) PLUMA_SKIP_WITHOUT_PEER() << why;
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.Port());
  // 256 descriptors: a few connections per data source, as each kept its
  // own pool, would need several times that for 600 data sources.
  LimitedPlugin plugin("256:256", serversAt(url, url));
  ASSERT_TRUE(plugin.started()) << plugin.LogTail();

  constexpr int kSources = 600, kCallers = 16, kRounds = 2;
  std::vector<DataSource> sources;
  for (int i = 0; i < kSources; i++) sources.push_back(echoSource(100 + i, i % 2 ? "httpbin" : "postman_echo"));
  std::atomic<long> peak{0};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      long n = openDescriptors(plugin.pid());
      for (long p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::atomic<int> failed{0}, answered{0};
  std::mutex mu;
  std::string firstError;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; c++)
    callers.emplace_back([&, c] {
      for (int i = c; i < kSources * kRounds; i += kCallers) {
        const DataSource& ds = sources[static_cast<size_t>(i % kSources)];
        auto a = plugin.Query(ds, echoQuery(i % kSources % 2 ? "httpbin" : "postman_echo"));
        answered++;
        if (a.error.empty() && a.frame.find("answered") != std::string::npos) continue;
        failed++;
        std::lock_guard<std::mutex> lock(mu);
        if (firstError.empty()) firstError = a.error.empty() ? "no framed answer: " + a.frame : a.error;
      }
    });
  for (auto& t : callers) t.join();
  done = true;
  sampler.join();
  EXPECT_EQ(answered.load(), kSources * kRounds);
  EXPECT_EQ(failed.load(), 0) << firstError;
  // What the process holds at rest plus a few descriptors per caller,
  // whatever the number of data sources.
  EXPECT_LE(peak.load(), 120) << "open descriptors at the peak";
  const long atRest = openDescriptors(plugin.pid());
  EXPECT_LE(atRest, 120) << "open descriptors after the calls";
}

TEST(ConnectionPools, SoftDescriptorLimitIsRaisedToTheHardOne) {
  std::string why;
  support::NginxPeer nginx;
  if (!startEchoNginx(nginx, &why)) PLUMA_SKIP_WITHOUT_PEER() << why;
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.Port());
  LimitedPlugin plugin("100:3000", serversAt(url, url));
  ASSERT_TRUE(plugin.started()) << plugin.LogTail();
  auto [soft, hard] = openFileLimits(plugin.pid());
  EXPECT_EQ(hard, "3000");
  EXPECT_EQ(soft, "3000");
}

TEST(ConnectionPools, RunningOutOfDescriptorsNamesTheCause) {
  std::string why;
  support::NginxPeer nginx;
  if (!startEchoNginx(nginx, &why)) PLUMA_SKIP_WITHOUT_PEER() << why;
  const std::string good = "http://127.0.0.1:" + std::to_string(nginx.Port());
  // An upstream that accepts and never answers: every call in flight holds
  // its connection until its deadline.
  support::RawPeer silent(nullptr);
  auto env = serversAt(silent.URL(), good);
  // Out of descriptors the sanitizer runtime cannot check a vtable pointer
  // it has not seen before (it needs a pipe for that) and reports a valid
  // object as invalid; this plugin, run out of descriptors on purpose, goes
  // on past such reports instead of halting on them.
  const char* ubsan = std::getenv("UBSAN_OPTIONS");
  env["UBSAN_OPTIONS"] = std::string(ubsan ? ubsan : "") + ":halt_on_error=0";
  LimitedPlugin plugin("64:64", env);
  ASSERT_TRUE(plugin.started()) << plugin.LogTail();

  constexpr int kCalls = 48;
  std::vector<Answer> answers(kCalls);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; i++)
    calls.emplace_back([&, i] { answers[static_cast<size_t>(i)] = plugin.Query(echoSource(500 + i, "httpbin"), echoQuery("httpbin"), 3000); });
  for (auto& t : calls) t.join();
  int outOfDescriptors = 0;
  for (const auto& a : answers) {
    EXPECT_EQ(a.error.find("connection refused"), std::string::npos) << a.error;
    if (a.error.find("socket: too many open files (the plugin has reached its limit of 64 open file descriptors)") ==
        std::string::npos)
      continue;
    outOfDescriptors++;
    EXPECT_EQ(a.errorSource, "plugin") << a.error;
  }
  EXPECT_GT(outOfDescriptors, 0) << "first answer: " << answers[0].error << "\nlast answer: " << answers.back().error
                                 << "\n" << plugin.LogTail();
  // Once the stalled transfers have ended (just after their callers gave
  // up) the descriptors are back.
  Answer a;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
    a = plugin.Query(echoSource(600, "postman_echo"), echoQuery("postman_echo"));
    if (a.error.empty()) break;
  }
  EXPECT_EQ(a.error, "") << openDescriptors(plugin.pid()) << " descriptors open: " << descriptorKinds(plugin.pid())
                         << "\n" << plugin.LogTail();
  EXPECT_NE(a.frame.find("answered"), std::string::npos);
}

// A spec with an httpbin service whose queries show what the server
// received: the credential headers, the cookies.
constexpr const char* kIsolationSpec = R"({
  "name": "Pool isolation", "version": "1.0.0", "schemaVersion": "latest",
  "services": ["echo", "tlsecho"],
  "$defs": {
    "services": {
      "echo": {"name": "Echo", "type": "rest", "servers": ["httpbin"], "queries": ["headers", "cookies", "setcookie"]},
      "tlsecho": {"name": "TLS echo", "type": "rest", "servers": ["tlsecho"], "queries": ["whoami"]}
    },
    "servers": {
      "httpbin": {"name": "httpbin", "url": "http://localhost:1", "authMethods": ["none", "basic", "bearer", "key"]},
      "tlsecho": {"name": "TLS echo", "url": "https://localhost:1", "authMethods": ["none"]}
    },
    "authMethods": {
      "none": {"name": "None", "type": "none"},
      "basic": {"name": "Basic", "type": "basic", "user": {"label": "User"}, "password": {"label": "Password"}},
      "bearer": {"name": "Bearer", "type": "bearer", "token": {"label": "Token"}},
      "key": {"name": "Key", "type": "api_keys", "keys": [{"key": "X-Api-Key", "name": "Key", "in": "header"}]}
    },
    "queries": {
      "headers": {"name": "Headers", "path": "/headers", "params": [],
        "parsingOptions": {"rootSelector": "{\"authorization\": $string($lookup(headers, \"Authorization\")), \"key\": $string($lookup(headers, \"X-Api-Key\")), \"cookie\": $string($lookup(headers, \"Cookie\"))}"}},
      "setcookie": {"name": "Set a cookie", "path": "/cookies/set", "params": [{"key": "pooled", "type": "string", "in": "query", "default": "secret-cookie"}],
        "parsingOptions": {"rootSelector": "{\"cookies\": $string(cookies)}"}},
      "cookies": {"name": "Cookies", "path": "/cookies", "params": [],
        "parsingOptions": {"rootSelector": "{\"cookies\": $string(cookies)}"}},
      "whoami": {"name": "Client certificate", "path": "/whoami", "params": [],
        "parsingOptions": {"rootSelector": "{\"dn\": dn}"}}
    }
  }
})";

std::string cell(const Answer& a, const std::string& field) {
  if (a.frame.empty()) return "<no frame: " + a.error + ">";
  auto f = spece2e::ReadFrame(a.frame);
  // A header the server did not receive is an absent field or a null.
  const json::Array* col = f.column(field);
  if (!col || col->empty() || (*col)[0].isNull()) return "";
  return (*col)[0].isString() ? (*col)[0].asString() : spece2e::Text((*col)[0]);
}

TEST(ConnectionPools, SharedConnectionsCarryNoCredentialOrCookieToAnotherDataSource) {
  std::string why;
  auto httpbin = support::HttpbinServer::Start(&why);
  if (!httpbin) PLUMA_SKIP_WITHOUT_PEER() << why;
  const std::string dir = support::TempDir("pluma-pools-spec");
  support::WriteFile(dir + "/spec.json", kIsolationSpec);
  LimitedPlugin plugin("1024:1024", {{"PLUMA_SPEC_FILE", dir + "/spec.json"}, {"PLUMA_SERVER_URL_HTTPBIN", httpbin->URL()}});
  ASSERT_TRUE(plugin.started()) << plugin.LogTail();

  DataSource bearer{1, R"({"services":{"echo":{"auth":{"id":"bearer"}}}})", {{"echo.token", "tok-of-ds1"}}};
  DataSource basic{2, R"({"services":{"echo":{"auth":{"id":"basic","username":"alice"}}}})", {{"echo.password", "pw-of-ds2"}}};
  DataSource key{3, R"({"services":{"echo":{"auth":{"id":"key"}}}})", {{"echo.apiKey.X-Api-Key", "key-of-ds3"}}};
  DataSource none{4, R"({"services":{"echo":{"auth":{"id":"none"}}}})", {}};
  // Interleaved from a few threads, so that connections pass between the
  // data sources many times.
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> leaks;
  std::atomic<int> checked{0};
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; i++) {
        auto cookie = plugin.Query(bearer, R"({"serviceId":"echo","queryType":"setcookie"})");
        auto b = plugin.Query(bearer, R"({"serviceId":"echo","queryType":"headers"})");
        auto s = plugin.Query(basic, R"({"serviceId":"echo","queryType":"headers"})");
        auto k = plugin.Query(key, R"({"serviceId":"echo","queryType":"headers"})");
        auto n = plugin.Query(none, R"({"serviceId":"echo","queryType":"headers"})");
        auto c = plugin.Query(none, R"({"serviceId":"echo","queryType":"cookies"})");
        std::lock_guard<std::mutex> lock(mu);
        auto expect = [&](const std::string& what, const std::string& got, const std::string& want) {
          if (got != want) leaks.push_back(what + ": " + got + " (want " + want + ")");
        };
        // A data source's own credentials come back masked; another one's
        // would come back in clear, and a missing one empty.
        expect("bearer data source's Authorization", cell(b, "authorization"), "Bearer xxxxx");
        expect("bearer data source's key", cell(b, "key"), "");
        expect("basic data source's Authorization", cell(s, "authorization"), "Basic xxxxx");
        expect("key data source's Authorization", cell(k, "authorization"), "");
        expect("key data source's key", cell(k, "key"), "xxxxx");
        expect("no-auth data source's Authorization", cell(n, "authorization"), "");
        expect("no-auth data source's key", cell(n, "key"), "");
        expect("no-auth data source's Cookie header", cell(n, "cookie"), "");
        expect("no-auth data source's cookies", cell(c, "cookies"), "{}");
        expect("the cookie setter's answer", cookie.error, "");
        checked++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(checked.load(), 40);
  std::set<std::string> distinct(leaks.begin(), leaks.end());
  std::string all;
  for (const auto& l : distinct) all += "\n  " + l;
  EXPECT_TRUE(leaks.empty()) << leaks.size() << " wrong answers:" << all;
}

TEST(ConnectionPools, ClientCertificateStaysWithItsDataSource) {
  std::string why;
  auto pki = support::TestPKI::Generate(&why);
  support::NginxPeer nginx;
  if (!pki || !nginx.Prepare("pluma-pools-tls", &why)) PLUMA_SKIP_WITHOUT_PEER() << why;
  // The server asks for a client certificate but takes connections
  // without one, and says which certificate the connection presented.
  if (!nginx.Start("", " server {\n" + nginx.ListenTLS() + "  ssl_certificate " + pki->serverCertPath +
                           ";\n  ssl_certificate_key " + pki->dir + "/server.key;\n  ssl_client_certificate " +
                           pki->caCertPath + ";\n  ssl_verify_client optional;\n  keepalive_requests 100000;\n" +
                           "  location = /whoami { default_type application/json; return 200 '{\"dn\":\"$ssl_client_s_dn\"}'; }\n }\n",
                   &why))
    PLUMA_SKIP_WITHOUT_PEER() << why;
  const std::string dir = support::TempDir("pluma-pools-spec");
  support::WriteFile(dir + "/spec.json", kIsolationSpec);
  LimitedPlugin plugin("1024:1024", {{"PLUMA_SPEC_FILE", dir + "/spec.json"}, {"PLUMA_SERVER_URL_TLSECHO", nginx.HttpsURL()}});
  ASSERT_TRUE(plugin.started()) << plugin.LogTail();

  // A second client certificate from the same CA.
  const std::string& d = pki->dir;
  ASSERT_TRUE(support::Run("openssl req -newkey rsa:2048 -nodes -subj /CN=pluma-client-2 -keyout " + d +
                           "/client2.key -out " + d + "/client2.csr >/dev/null 2>&1 && openssl x509 -req -in " + d +
                           "/client2.csr -CA " + d + "/ca.crt -CAkey " + d + "/ca.key -CAcreateserial -days 2 -out " +
                           d + "/client2.crt >/dev/null 2>&1"));
  auto withCertificate = [&](int64_t id, const std::string& cert, const std::string& key) {
    return DataSource{
        id,
        R"({"services":{"tlsecho":{"auth":{"tls":{"selfSignedCert":{"enabled":true},"clientAuth":{"enabled":true,"serverName":"localhost"}}}}}})",
        {{"tlsecho.tls.selfSignedCert", pki->caCert}, {"tlsecho.tls.clientCert", cert}, {"tlsecho.tls.clientKey", key}}};
  };
  // Same CA, same server name, same upstream: only the certificates differ.
  DataSource first = withCertificate(1, pki->clientCert, pki->clientKey);
  DataSource second = withCertificate(2, support::ReadFile(d + "/client2.crt"), support::ReadFile(d + "/client2.key"));
  DataSource none{3, R"({"services":{"tlsecho":{"auth":{"tls":{"selfSignedCert":{"enabled":true}}}}}})",
                  {{"tlsecho.tls.selfSignedCert", pki->caCert}}};
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> wrong;
  for (int t = 0; t < 3; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; i++) {
        for (auto [ds, want] : {std::pair{&first, "CN=pluma-client"}, std::pair{&none, ""},
                                std::pair{&second, "CN=pluma-client-2"}}) {
          auto got = cell(plugin.Query(*ds, R"({"serviceId":"tlsecho","queryType":"whoami"})"), "dn");
          std::lock_guard<std::mutex> lock(mu);
          if (got != want) wrong.push_back("data source " + std::to_string(ds->id) + " presented " + got);
        }
      }
    });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(wrong.begin(), wrong.end());
  std::string all;
  for (const auto& w : distinct) all += "\n  " + w;
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers:" << all;
}

}  // namespace
