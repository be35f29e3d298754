// The profiling endpoints fetched over HTTP from 127.0.0.1, with profiles
// checked by an independent reader.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "backend/tracing/log.h"
#include "profile_oracle.h"
#include "profiling/contention.h"
#include "profiling/endpoints.h"
#include "profiling/heap.h"
#include "profiling/setup.h"
#include "profiling/spanprofiler/labels.h"

namespace profiling {
namespace {

// The status stays 0 when no response arrives, for example when the connection is refused. The
// polling loops below rely on that to try again.
struct httpResult {
  long status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Sends a GET, or a POST when postBody is not empty. Transfer errors are not returned separately;
// callers see them as status 0.
httpResult httpGet(const std::string& url, const std::string& postBody = "") {
  httpResult r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  // curl_easy_setopt is variadic, so the unary plus is needed to turn the lambda into a plain
  // function pointer.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(d, s * n);
    // Returning anything but the full size would make curl abort the transfer.
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
    // curl passes one header line at a time, without a terminating zero, so the length must be
    // given.
    std::string line(d, s * n);
    size_t colon = line.find(':');
    // The status line and the closing blank line have no colon and are left out. "Content-Type:
    // text/plain\r\n" is stored as "Content-Type" with "text/plain"; the name keeps the case it
    // was sent in, and lookups must match it.
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
      (*static_cast<std::map<std::string, std::string>*>(u))[line.substr(0, colon)] = v;
    }
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  // curl keeps this pointer without copying the text, which works because postBody outlives the
  // transfer.
  if (!postBody.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, postBody.c_str());
  curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(c);
  return r;
}

// Runs a server with the profiling endpoints on its own thread for each test, so that the test
// thread is free to make requests.
class ProfilingServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The endpoints are registered before the serving thread starts, so no request can arrive
    // while they are being added.
    RegisterEndpoints(server_);
    // Port 0 lets the system choose a free port, which url() then reads back. A true result would
    // be an error.
    ASSERT_FALSE(server_.Listen("127.0.0.1:0"));
    thread_ = std::thread([this] { server_.Serve(); });
  }
  void TearDown() override {
    // Stop must come before join: it makes Serve return, and without it the join would wait
    // forever.
    server_.Stop();
    thread_.join();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(server_.Port()) + path; }

  HttpServer server_;
  std::thread thread_;
};

profiling::Mutex contended;

// Kept out of line so that its name appears as a frame of its own in the recorded stack.
__attribute__((noinline)) void contendedWorkUnderSpan() {
  std::lock_guard<profiling::Mutex> g(contended);
}

TEST_F(ProfilingServerTest, DeltaMutexCarriesStacksAndSpanLabels) {
  // The test produces a single contention, so sampling must not drop it. The earlier setting is
  // put back below for the other tests.
  int64_t previous = SetMutexProfileFraction(1);
  {
    // Taken before the waiter exists, so the waiter is certain to block on it.
    std::unique_lock<profiling::Mutex> hold(contended);
    std::atomic<bool> started{false};
    std::thread waiter([&started] {
      // Labels belong to the thread and are set before it blocks, so that the contention is
      // recorded with them.
      spanprofiler::SetThreadLabels(spanprofiler::MergeLabels(nullptr, {{"span_id", "00f067aa0ba902b7"}}));
      started = true;
      contendedWorkUnderSpan();
    });
    // The 50 ms of contention count from when the waiter runs: on a busy
    // machine starting the thread alone can take longer than that.
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Unlocked by hand because the join below waits for a thread that needs this mutex; leaving it
    // to the end of the scope would deadlock.
    hold.unlock();
    waiter.join();
  }
  SetMutexProfileFraction(previous);

  httpResult r = httpGet(url("/debug/pprof/delta_mutex"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["Content-Type"], "application/octet-stream");
  EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(r.headers["Content-Disposition"], "attachment; filename=\"mutex.pprof.gz\"");
  std::string json = proftest::decodeWithNode(r.body);
  ASSERT_FALSE(json.empty());
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.parse(json);
  EXPECT_EQ(std::string_view(doc["sampleTypes"].at(0).at(0)), "contentions");
  ASSERT_TRUE(proftest::hasFrame(doc, "contendedWorkUnderSpan")) << json;
  // Contention samples are sorted by descending delay, so the long wait is expected first.
  auto sample = doc["samples"].at(0);
  // The second value is the delay in nanoseconds. The limit is 40 ms, not 50, to leave room for
  // timing differences.
  EXPECT_GE(int64_t(sample["values"].at(1)), 40'000'000) << "about 50 ms of delay";
  EXPECT_EQ(std::string_view(sample["labels"]["span_id"]), "00f067aa0ba902b7");

  // Nothing new since: the next delta is empty.
  r = httpGet(url("/debug/pprof/delta_mutex"));
  // Parsing again with the first parser would invalidate doc, so the second document gets its own.
  simdjson::dom::parser parser2;
  EXPECT_EQ(parser2.parse(proftest::decodeWithNode(r.body))["samples"].get_array().size(), 0u);
}

// Allocates 2000 * 4096 = 8,192,000 bytes. At a sampling rate of 64 KiB that is about 125 samples,
// so the stack is practically sure to show up. The blocks are returned so that they remain in use.
__attribute__((noinline)) std::vector<std::unique_ptr<char[]>> heapHeavyAllocator() {
  std::vector<std::unique_ptr<char[]>> keep;
  for (int i = 0; i < 2000; ++i) keep.emplace_back(new char[4096]);
  return keep;
}

TEST_F(ProfilingServerTest, DeltaHeap) {
  // Where heap profiles cannot be taken, the endpoint has to say so with status 501; only the
  // remaining checks are skipped.
  if (base::Error e = HeapProfilingAvailable()) {
    httpResult r = httpGet(url("/debug/pprof/delta_heap"));
    EXPECT_EQ(r.status, 501);
    EXPECT_NE(r.body.find("not available"), std::string::npos);
    GTEST_SKIP() << "heap profiles need tcmalloc, which sanitizer builds do not link: " << e.Message();
  }
  // Must precede the allocations, as only those made while sampling is on are recorded.
  ASSERT_FALSE(StartHeapSampling(64 * 1024));
  // Held until the end of the test: the second profile leaves out stacks whose values are all
  // zero, and the live blocks keep this one in.
  auto keep = heapHeavyAllocator();
  httpResult r = httpGet(url("/debug/pprof/delta_heap"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["Content-Disposition"], "attachment; filename=\"heap.pprof.gz\"");
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.parse(proftest::decodeWithNode(r.body));
  EXPECT_EQ(std::string_view(doc["sampleTypes"].at(3).at(0)), "inuse_space");
  EXPECT_TRUE(proftest::hasFrame(doc, "heapHeavyAllocator"));

  // Without allocations in between, the allocation values are zero.
  r = httpGet(url("/debug/pprof/delta_heap"));
  simdjson::dom::parser parser2;
  simdjson::dom::element again = parser2.parse(proftest::decodeWithNode(r.body));
  for (auto s : again["samples"].get_array()) {
    // Serving and reading the first profile allocates memory too, so other stacks may have grown.
    // Only samples that contain our function are checked.
    bool ours = false;
    for (auto f : s["frames"].get_array()) ours |= std::string_view(f).find("heapHeavyAllocator") != std::string_view::npos;
    if (ours) {
      EXPECT_EQ(int64_t(s["values"].at(0)), 0);
    }
  }
}

// Atomic because the test thread clears it while the burner reads it.
std::atomic<bool> burn{false};
__attribute__((noinline)) uint64_t cpuBurner() {
  uint64_t x = 1;
  while (burn) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  return x;
}

TEST_F(ProfilingServerTest, CpuProfile) {
  // Set before the thread starts, or the loop could end at once and leave nothing to sample.
  burn = true;
  std::thread t([] { (void)cpuBurner(); });
  // Does not return until the one second of sampling is over, so the burner is busy throughout. It
  // stays well inside the 30 second limit of httpGet.
  httpResult r = httpGet(url("/debug/pprof/profile?seconds=1"));
  burn = false;
  t.join();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["Content-Disposition"], "attachment; filename=\"profile\"");
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.parse(proftest::decodeWithNode(r.body));
  EXPECT_EQ(std::string_view(doc["sampleTypes"].at(1).at(0)), "cpu");
  EXPECT_TRUE(proftest::hasFrame(doc, "cpuBurner"));
}

TEST_F(ProfilingServerTest, OtherEndpoints) {
  httpResult index = httpGet(url("/debug/pprof/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("delta_heap"), std::string::npos);
  httpResult cmd = httpGet(url("/debug/pprof/cmdline"));
  // The command line contains the name of the test binary, so renaming the binary breaks this.
  EXPECT_NE(cmd.body.find("profiling_server_test"), std::string::npos);
  // 501 marks an endpoint that is known but not supported, unlike the 404 for unknown names.
  EXPECT_EQ(httpGet(url("/debug/pprof/trace")).status, 501);
  EXPECT_EQ(httpGet(url("/debug/pprof/nonsense")).status, 404);
  EXPECT_EQ(httpGet(url("/elsewhere")).status, 404);
  EXPECT_EQ(httpGet(url("/debug/pprof/symbol")).body, "num_symbols: 1\n");
  char addr[32];
  // Written as hex with a leading 0x, because the reply repeats the address exactly as it was
  // sent.
  std::snprintf(addr, sizeof addr, "%#llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&cpuBurner)));
  // The address goes in as a POST body and comes back followed by the demangled name.
  EXPECT_EQ(httpGet(url("/debug/pprof/symbol"), addr).body, std::string(addr) + " profiling::(anonymous namespace)::cpuBurner()\n");
  EXPECT_EQ(httpGet(url("/debug/pprof/block")).status, 200);
}

TEST(ProfilingServer, MalformedRequestsGetClearErrors) {
  HttpServer server;
  RegisterEndpoints(server);
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  std::thread t([&] { server.Serve(); });
  // A path of 20000 characters exceeds what the server accepts for the request head, which it must
  // report as 431 and not by dropping the connection.
  std::string big(20000, 'a');
  httpResult r = httpGet("http://127.0.0.1:" + std::to_string(server.Port()) + "/debug/pprof/" + big);
  EXPECT_EQ(r.status, 431);
  server.Stop();
  t.join();
  // A port that is no number is reported as an error from Listen; no server thread is needed.
  EXPECT_TRUE(HttpServer().Listen("127.0.0.1:notaport"));
}

// Clients that connect and then send nothing, or a byte now and then, are
// cut off at the request deadline; the server answers again afterwards.
TEST(ProfilingServer, IdleClientsCannotLockItOut) {
  HttpServer server;
  RegisterEndpoints(server);
  // Shortened before serving begins, so that the test need not wait for the normal deadline.
  server.SetRequestReadTimeout(std::chrono::milliseconds(500));
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  std::thread t([&] { server.Serve(); });
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/debug/pprof/cmdline";
  httpResult r;
  auto start = std::chrono::steady_clock::now();
  // The 20 seconds are only checked between attempts. r starts with status 0, so at least one
  // request is made.
  while (r.status != 200 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    // A byte goes out about every 100 ms, faster than the 500 ms deadline, so a limit that
    // restarted with each byte would never cut these clients off. MSG_NOSIGNAL prevents SIGPIPE
    // once the server has closed a socket, and MSG_DONTWAIT keeps the loop from blocking.
    for (int fd : idle) (void)send(fd, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);  // a trickle, never a request
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = httpGet(url);
  }
  EXPECT_EQ(r.status, 200);
  for (int fd : idle) close(fd);
  server.Stop();
  t.join();
}

// ---- settings from the environment ----

struct logLine {
  tracing::LogLevel level;
  std::string message;
  std::string error;  // the "error" field's text, if any
};

// Gives each test a clean environment and collects the log lines, which are the only sign of some
// failures.
class ProfilerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear();
    // The function captures this fixture, so TearDown must remove it before the fixture is
    // destroyed.
    tracing::SetLogFunc([this](tracing::LogLevel l, std::string_view m, const tracing::LogFields& fields) {
      // The profiler started by SetupProfiler also logs from its own thread, so lines_ is guarded.
      std::lock_guard<std::mutex> g(mu_);
      std::string error;
      for (const auto& [k, v] : fields)
        if (auto* s = std::get_if<std::string>(&v); s && k == "error") error = *s;
      lines_.push_back({l, std::string(m), error});
    });
  }
  void TearDown() override {
    tracing::SetLogFunc(nullptr);
    clear();
  }
  // A setting left over from the shell or an earlier test would change the results, so every
  // variable used here is unset.
  void clear() {
    for (auto v : {"VT_PLUGINS_PROFILER", "VT_PLUGIN_PROFILING_ENABLED", "VT_PLUGINS_PROFILER_PORT",
                   "VT_PLUGIN_PROFILING_PORT", "VT_PLUGIN_PROFILING_BLOCK_RATE", "VT_PLUGIN_PROFILING_MUTEX_RATE",
                   "PLUMA_PROFILING_ADDRESS"})
      unsetenv(v);
  }
  bool logged(const std::string& prefix) {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& l : lines_)
      if (l.message.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::mutex mu_;
  std::vector<logLine> lines_;
};

TEST_F(ProfilerSettingsTest, Table) {
  // Only the exact text "true" enables profiling. VT_PLUGINS_PROFILER, when set, decides alone:
  // another plugin's name turns it off even beside "true". The older port variable wins, 7000 over
  // 8000. A port set to an empty string stays empty, while an unset one gives 6060. A rate that
  // cannot be parsed becomes 0 and is logged.
  struct Case {
    std::map<std::string, std::string> env;
    bool enabled;
    std::string port;
    int64_t block, mutex;
    std::vector<std::string> logs;
  } cases[] = {
      {{}, false, "", 0, 0, {}},
      {{{"VT_PLUGIN_PROFILING_ENABLED", "true"}}, true, "6060", 0, 0, {}},
      {{{"VT_PLUGIN_PROFILING_ENABLED", "TRUE"}}, false, "", 0, 0, {}},
      {{{"VT_PLUGIN_PROFILING_ENABLED", "1"}}, false, "", 0, 0, {}},
      {{{"VT_PLUGINS_PROFILER", "other-plugin"}, {"VT_PLUGIN_PROFILING_ENABLED", "true"}}, false, "", 0, 0, {}},
      {{{"VT_PLUGINS_PROFILER", "my-plugin"}}, true, "6060", 0, 0, {"Use of VT_PLUGINS_PROFILER environment"}},
      {{{"VT_PLUGIN_PROFILING_ENABLED", "true"}, {"VT_PLUGINS_PROFILER_PORT", "7000"}, {"VT_PLUGIN_PROFILING_PORT", "8000"}},
       true, "7000", 0, 0, {"Use of VT_PLUGINS_PROFILER_PORT environment"}},
      {{{"VT_PLUGIN_PROFILING_ENABLED", "true"}, {"VT_PLUGIN_PROFILING_PORT", ""}}, true, "", 0, 0, {}},
      {{{"VT_PLUGIN_PROFILING_ENABLED", "true"}, {"VT_PLUGIN_PROFILING_BLOCK_RATE", "1000"},
        {"VT_PLUGIN_PROFILING_MUTEX_RATE", "-1"}},
       true, "6060", 1000, -1, {}},
      {{{"VT_PLUGIN_PROFILING_ENABLED", "true"}, {"VT_PLUGIN_PROFILING_BLOCK_RATE", "fast"}}, true, "6060", 0, 0,
       {"Failed to parse environment variable as integer"}},
  };
  for (const auto& c : cases) {
    // Both the environment and the log are reset, so that no row sees what the previous one left.
    clear();
    lines_.clear();
    for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
    ProfilerSettings s = profilerSettings("my-plugin");
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.blockRate, c.block);
    EXPECT_EQ(s.mutexRate, c.mutex);
    // Comparing the count as well as the prefixes catches log lines that nobody expected.
    EXPECT_EQ(lines_.size(), c.logs.size());
    for (const auto& l : c.logs) EXPECT_TRUE(logged(l)) << l;
  }
  // The parse failure is told in plain words.
  lines_.clear();
  setenv("VT_PLUGIN_PROFILING_ENABLED", "true", 1);
  // Reads as a number to a person but is not an integer in plain digits, so it is refused.
  setenv("VT_PLUGIN_PROFILING_MUTEX_RATE", "1e3", 1);
  profilerSettings("my-plugin");
  std::string error;
  for (const auto& l : lines_)
    if (l.message == "Failed to parse environment variable as integer") error = l.error;
  EXPECT_EQ(error, "invalid number \"1e3\"");
}

TEST_F(ProfilerSettingsTest, LoopbackUnlessAnAddressIsGiven) {
  setenv("VT_PLUGIN_PROFILING_ENABLED", "true", 1);
  EXPECT_EQ(profilerSettings("my-plugin").address, "127.0.0.1");
  setenv("PLUMA_PROFILING_ADDRESS", "0.0.0.0", 1);
  // Listening beyond loopback takes an explicit address; enabling profiling alone does not do it.
  EXPECT_EQ(profilerSettings("my-plugin").address, "0.0.0.0");
}

// Whether the system lists a TCP listener on 127.0.0.1 at port.
bool listensOnLoopbackOnly(int port) {
  char want[32];
  // The kernel's tables write ports as four upper-case hex digits, so 6060 is searched for as
  // ":17AC".
  std::snprintf(want, sizeof want, ":%04X", port);
  bool loopback = false, other = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state;
      fields >> sl >> local >> remote >> state;
      if (state != "0A" || local.size() < 5 || local.substr(local.size() - 5) != want) continue;
      (local == std::string("0100007F") + want ? loopback : other) = true;
    }
  }
  // One listener on the same port at any other address, IPv6 included, makes the answer false.
  return loopback && !other;
}

TEST_F(ProfilerSettingsTest, ServesOnTheConfiguredPort) {
  HttpServer probe;  // find a free port, then release it for the profiler
  ASSERT_FALSE(probe.Listen("127.0.0.1:0"));
  int port = probe.Port();
  probe.Stop();
  setenv("VT_PLUGIN_PROFILING_ENABLED", "true", 1);
  setenv("VT_PLUGIN_PROFILING_PORT", std::to_string(port).c_str(), 1);
  SetupProfiler("my-plugin");
  httpResult r;
  // SetupProfiler may return before the server accepts connections, so the request is repeated,
  // with up to 100 pauses of 20 ms, about 2 seconds.
  for (int i = 0; i < 100 && r.status != 200; ++i) {
    r = httpGet("http://127.0.0.1:" + std::to_string(port) + "/debug/pprof/");
    if (r.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(listensOnLoopbackOnly(port));
  EXPECT_FALSE(logged("Error Running profiler"));
}

TEST_F(ProfilerSettingsTest, PortInUseIsOnlyLogged) {
  // Stays open for the whole test, so the profiler cannot bind the same port.
  HttpServer taken;
  ASSERT_FALSE(taken.Listen("127.0.0.1:0"));
  setenv("VT_PLUGIN_PROFILING_ENABLED", "true", 1);
  setenv("VT_PLUGIN_PROFILING_PORT", std::to_string(taken.Port()).c_str(), 1);
  SetupProfiler("my-plugin");
  // This line is expected as soon as SetupProfiler returns, whereas the bind error comes later and
  // has to be waited for.
  EXPECT_TRUE(logged("Profiling enabled"));
  for (int i = 0; i < 100 && !logged("Error Running profiler"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(logged("Error Running profiler"));
}

}  // namespace
}  // namespace profiling
