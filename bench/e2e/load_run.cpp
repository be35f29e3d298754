/*
 * Loads one plugin process with concurrent QueryData calls for a set time and gathers latencies,
 * outcomes and process samples. RunProcess starts the plugin, builds the requests once, warms up
 * if asked, then runs one thread per caller while its own thread watches the process. Each caller
 * writes only its own GroupStats, which are merged after the join, so they need no lock; the
 * shared atomics carry the running totals and the stop flag.
 */
#include "load_run.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "pluginv2/backend.grpc.pb.h"

namespace e2ebench {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds the message map when error texts keep changing. New texts beyond this many share one
// catch-all key, so a map holds at most 41 entries.
constexpr size_t kMaxDistinctMessages = 40;

std::string AnswerBodyImpl() {
  // kAnswerMarker goes in as a header name; callerLoop later searches the returned frame for it to
  // tell that this body really came through.
  std::string headers =
      "\"Accept\":\"application/json, text/plain, */*\",\"Accept-Encoding\":\"gzip, deflate, br\","
      "\"Accept-Language\":\"en-US,en;q=0.9\",\"Cache-Control\":\"no-cache\",\"Host\":\"127.0.0.1\","
      "\"Traceparent\":\"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\","
      "\"User-Agent\":\"Vantora/12.0.0 (linux; amd64)\","
      "\"X-Amzn-Trace-Id\":\"Root=1-6650f0c2-3b1e0f3b2a4c5d6e7f801234\",\"X-Forwarded-For\":\"127.0.0.1\","
      "\"X-Forwarded-Port\":\"443\",\"X-Forwarded-Proto\":\"https\",\"" +
      std::string(kAnswerMarker) + "\":\"e2e\",\"X-Request-Id\":\"7d1c6a52-0f7e-4b7a-9d0c-2b3e4f5a6b7c\"";
  std::string head = "{\"args\":{},\"headers\":{" + headers + ",\"X-Padding\":\"";
  std::string tail = "\"},\"origin\":\"127.0.0.1\",\"url\":\"https://127.0.0.1/get\"}\n";
  // Fills the body up to 1024 bytes: a head and tail of 800 together get 224 bytes of padding. The
  // comparison comes first because the unsigned subtraction would wrap for a longer text.
  size_t pad = head.size() + tail.size() < 1024 ? 1024 - head.size() - tail.size() : 0;
  std::string padding;
  for (size_t i = 0; i < pad; i++) padding += static_cast<char>('a' + i % 26);
  return head + padding + tail;
}

std::string truncated(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(0, n) + "..."; }

void addMessage(GroupStats& g, std::string msg) {
  // Joined errors print one part per line; keep the report one line per text.
  for (size_t p = msg.find('\n'); p != std::string::npos; p = msg.find('\n', p)) msg.replace(p, 1, " | ");
  auto it = g.messages.find(msg);
  // A text already held keeps its exact count even when the map is full.
  if (it != g.messages.end()) {
    it->second++;
  } else if (g.messages.size() < kMaxDistinctMessages) {
    g.messages.emplace(std::move(msg), 1);
  } else {
    g.messages["(other messages)"]++;
  }
}

struct dataSource {
  bool affected = false;
  pluginv2::QueryDataRequest request;
};

// Distinct data sources as the host sends them: ids, uids, names, update
// times and settings all differ.
std::vector<dataSource> makeDataSources(const ProcessPlan& plan) {
  using namespace std::chrono;
  // Taken once, so the requests share one fixed range, the hour before this moment, which does not
  // move during the run.
  int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::vector<dataSource> out;
  for (int i = 0; i < plan.dataSources; i++) {
    dataSource d;
    // With affectedEvery 4, sources 0, 4 and 8 are affected and use httpbin while the others use
    // postman_echo. With 0 none is affected and the two services alternate by index.
    d.affected = plan.affectedEvery > 0 && i % plan.affectedEvery == 0;
    std::string service = plan.affectedEvery > 0 ? (d.affected ? "httpbin" : "postman_echo")
                                                 : (i % 2 == 0 ? "httpbin" : "postman_echo");
    auto& req = d.request;
    auto* pc = req.mutable_plugincontext();
    pc->set_orgid(1 + i % 3);
    pc->set_pluginid("vantora-pluma-datasource");
    pc->set_useragent("Vantora/12.0.0 (linux; amd64)");
    auto* user = pc->mutable_user();
    user->set_login("bench-user-" + std::to_string(i % 7));
    user->set_name("Bench user " + std::to_string(i % 7));
    user->set_role("Editor");
    auto* ds = pc->mutable_datasourceinstancesettings();
    char uid[32];
    snprintf(uid, sizeof uid, "bench-ds-%03d", i);
    ds->set_id(1000 + i);
    ds->set_uid(uid);
    ds->set_name("Bench source " + std::to_string(i));
    ds->set_lastupdatedms(1717000000000 + static_cast<int64_t>(i) * 60000);
    // The optional parts begin with a comma because they are spliced in behind an existing member:
    // tls inside the service's object, proxy at the top level of the settings.
    std::string tls;
    if (!plan.trustedCertPEM.empty()) {
      tls = ",\"auth\":{\"tls\":{\"selfSignedCert\":{\"enabled\":true}}}";
      (*ds->mutable_decryptedsecurejsondata())[service + ".tls.selfSignedCert"] = plan.trustedCertPEM;
    }
    std::string proxy;
    if (!plan.socksUser.empty()) {
      proxy = ",\"enableSecureSocksProxy\":true,\"secureSocksProxyUsername\":\"" + plan.socksUser + "\"";
      (*ds->mutable_decryptedsecurejsondata())["secureSocksProxyPassword"] = plan.socksPassword;
    }
    for (const auto& [k, v] : plan.hostConfig) (*pc->mutable_vantoraconfig())[k] = v;
    // Appended to tls because the cache setting belongs in the same service object.
    if (!plan.cacheTTL.empty()) tls += ",\"cache\":{\"ttl\":\"" + plan.cacheTTL + "\"}";
    ds->set_jsondata("{\"services\":{\"" + service + "\":{\"server\":{\"id\":\"" + service + "\"}" + tls +
                     "}},\"variables\":{\"bench\":\"ds-" + std::to_string(i) + "\",\"shard\":\"" +
                     std::to_string(i % 7) + "\"},\"keepAlive\":" + std::to_string(30 + i % 10) + proxy + "}");
    req.set_format(pluginv2::ARROW);
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_maxdatapoints(1000);
    q->set_intervalms(1000);
    q->mutable_timerange()->set_fromepochms(now - 3600000);
    q->mutable_timerange()->set_toepochms(now);
    q->set_json("{\"serviceId\":\"" + service + "\",\"params\":{}}");
    out.push_back(std::move(d));
  }
  return out;
}

// Running totals the monitor turns into per-interval figures.
struct liveCounters {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<bool> stop{false};
};

// Sends one call at a time, going round mine from offset: with 5 sources and offset 3 the order is
// 3, 4, 0, 1, 2. The end time and stop flag are checked only between calls, so the last call may
// overrun the end by up to its timeout. mine must not be empty, as the index is taken modulo its
// size.
void callerLoop(pluginv2::Data::Stub* stub, const std::vector<const dataSource*>& mine, size_t offset,
                const ProcessPlan& plan, Clock::time_point end, liveCounters* live, GroupStats* g) {
  auto timeout = std::chrono::milliseconds(static_cast<int64_t>(plan.callTimeout * 1000));
  for (size_t i = offset; Clock::now() < end && !live->stop; i++) {
    const dataSource& d = *mine[i % mine.size()];
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + timeout);
    pluginv2::QueryDataResponse resp;
    // Latency is taken from the steady clock, so a change of the system time cannot distort it;
    // only the deadline uses the system clock.
    auto t0 = Clock::now();
    grpc::Status st = stub->QueryData(&ctx, d.request, &resp);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    // 32 bits of microseconds reach about 71 minutes; a longer time is clamped instead of wrapping
    // to a small one.
    uint32_t lat = static_cast<uint32_t>(std::min<int64_t>(us, UINT32_MAX));
    g->calls++;
    g->latencyUs.push_back(lat);
    bool good = false;
    // The branches exclude each other, so ok, queryErrors, grpcFailures and malformed add up to
    // calls. Failed calls stay in latencyUs but never enter okLatencyUs.
    if (!st.ok()) {
      g->grpcFailures++;
      addMessage(*g, "gRPC code " + std::to_string(st.error_code()) + ": " + truncated(st.error_message(), 200));
    } else if (auto it = resp.responses().find("A"); it == resp.responses().end()) {
      g->malformed++;
      addMessage(*g, "(no response for ref id A)");
    } else if (const auto& dr = it->second; !dr.error().empty()) {
      g->queryErrors++;
      addMessage(*g, truncated(dr.error(), 240) + "  [status " + std::to_string(dr.status()) + ", source " +
                         (dr.errorsource().empty() ? "-" : dr.errorsource()) + "]");
    } else if (dr.frames_size() < 1 || (!plan.rawAnswer && dr.frames(0).compare(0, 6, "ARROW1") != 0) ||
               dr.frames(0).find(kAnswerMarker) == std::string::npos) {
      // Reached when there is no frame, when the first one lacks the ARROW1 start although
      // plan.rawAnswer is off, or when the marker is missing. An empty or foreign answer is thus
      // not counted as ok.
      g->malformed++;
      addMessage(*g, "(answered without error but without the framed answer)");
    } else {
      good = true;
      g->ok++;
      g->okLatencyUs.push_back(lat);
    }
    live->calls++;
    if (!good) live->failed++;
  }
}

// The allocation counter's file (see alloc_counter.c), mapped here too.
struct allocCounts {
  allocCounts() = default;
  // A copy would unmap the same page and unlink the same file a second time.
  allocCounts(const allocCounts&) = delete;
  allocCounts& operator=(const allocCounts&) = delete;
  std::string path;
  // volatile because another process changes the page, so each read must go to memory.
  const volatile uint64_t* counters = nullptr;
  bool open() {
    char name[] = "/tmp/pluma-alloc-counts-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return false;
    // Set before the steps that can fail, so the destructor removes the file after a failed open
    // too.
    path = name;
    // The new file is empty, and reading a mapped page beyond the end of its file would raise
    // SIGBUS.
    bool ok = ftruncate(fd, 4096) == 0;
    void* p = ok ? mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    // The mapping stays valid without the descriptor.
    close(fd);
    if (p == MAP_FAILED) return false;
    counters = static_cast<const volatile uint64_t*>(p);
    return true;
  }
  // Needs a successful open. The two counters are read one after the other, not as one atomic
  // pair.
  std::pair<uint64_t, uint64_t> read() const { return {counters[0], counters[1]}; }
  ~allocCounts() {
    if (counters) munmap(const_cast<uint64_t*>(counters), 4096);
    if (!path.empty()) unlink(path.c_str());
  }
};

}  // namespace

std::string AnswerBody() {
  static const std::string body = AnswerBodyImpl();
  return body;
}

void GroupStats::Merge(GroupStats&& o) {
  calls += o.calls;
  ok += o.ok;
  queryErrors += o.queryErrors;
  grpcFailures += o.grpcFailures;
  malformed += o.malformed;
  latencyUs.insert(latencyUs.end(), o.latencyUs.begin(), o.latencyUs.end());
  okLatencyUs.insert(okLatencyUs.end(), o.okLatencyUs.begin(), o.okLatencyUs.end());
  for (auto& [m, n] : o.messages) {
    // A new text is taken only while there is room; otherwise its whole count moves to the
    // catch-all key, so the sum over the messages is kept.
    auto it = messages.find(m);
    if (it != messages.end() || messages.size() < kMaxDistinctMessages)
      messages[m] += n;
    else
      messages["(other messages)"] += n;
  }
}

// Reorders us, since nth_element only puts the k-th smallest value in place instead of sorting
// all. With 200 values and q 0.5, k is 100; q 1 would give 200 and is held to the last index, 199.
// An empty list gives 0.
double PercentileMs(std::vector<uint32_t>& us, double q) {
  if (us.empty()) return 0;
  size_t k = std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())));
  std::nth_element(us.begin(), us.begin() + static_cast<long>(k), us.end());
  return us[k] / 1000.0;
}

ProcessResult RunProcess(const ProcessPlan& plan) {
  ProcessResult r;
  r.label = plan.label;
  std::map<std::string, std::string> env = plan.env;
  // Declared before plugin and so destroyed after it: the counter's file outlasts the process
  // object.
  std::optional<allocCounts> allocs;
  if (!plan.allocCounter.empty()) {
    allocs.emplace();
    if (!allocs->open()) {
      r.startError = "cannot make the allocation counter's file";
      return r;
    }
    // Replaces any LD_PRELOAD that came with plan.env.
    env["LD_PRELOAD"] = plan.allocCounter;
    env["PLUMA_BENCH_ALLOC_COUNTS"] = allocs->path;
  }
  HostedPlugin plugin(plan.plugin, env);
  if (!plugin.Start(&r.startError)) {
    if (r.startError.empty()) r.startError = "plugin did not start";
    r.log = plugin.Stderr();
    return r;
  }
  auto stub = pluginv2::Data::NewStub(plugin.channel());
  auto sources = makeDataSources(plan);
  // These lists point into sources, which must not grow or be reordered from here on.
  std::vector<const dataSource*> healthy, affected;
  for (auto& d : sources) (d.affected ? affected : healthy).push_back(&d);

  if (plan.warmupSeconds > 0) {
    // The warm-up has its own counters and discarded statistics, so the cost of first calls stays
    // out of the measured figures.
    liveCounters warm;
    auto warmEnd = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(plan.warmupSeconds * 1000));
    // Sized for both groups up front, because the threads keep pointers to its elements.
    std::vector<GroupStats> discarded(static_cast<size_t>(plan.healthyCallers + plan.affectedCallers));
    std::vector<std::thread> warmers;
    size_t k = 0;
    for (auto [list, count] : {std::pair{&healthy, plan.healthyCallers}, std::pair{&affected, plan.affectedCallers}})
      for (int c = 0; c < count && !list->empty(); c++, k++) {
        // Spreads the starting points evenly: 4 callers over 10 sources start at 0, 2, 5 and 7.
        size_t offset = static_cast<size_t>(c) * list->size() / static_cast<size_t>(count);
        warmers.emplace_back(
            [&, list, offset, k] { callerLoop(stub.get(), *list, offset, plan, warmEnd, &warm, &discarded[k]); });
      }
    for (auto& t : warmers) t.join();
  }

  liveCounters live;
  // The baselines are read after the warm-up, so the later differences cover only the measured
  // phase.
  auto allocsAtStart = allocs ? allocs->read() : std::pair<uint64_t, uint64_t>();
  r.cpuAtStart = plugin.Sample().cpuSeconds;
  double helperAtStart = plan.helperCpu ? plan.helperCpu() : 0;
  auto start = Clock::now();
  auto end = start + std::chrono::milliseconds(static_cast<int64_t>(plan.seconds * 1000));
  struct caller {
    GroupStats stats;
    bool affected;
    std::thread thread;
  };
  // Held by pointer so that a caller keeps its address while the vector grows; its thread writes
  // through that address.
  std::vector<std::unique_ptr<caller>> callers;
  auto launch = [&](const std::vector<const dataSource*>& list, int count, bool isAffected) {
    if (list.empty()) return;
    for (int c = 0; c < count; c++) {
      auto cl = std::make_unique<caller>();
      cl->affected = isAffected;
      cl->stats.latencyUs.reserve(1 << 16);
      // Callers start at different data sources so all of them are busy at once.
      size_t offset = static_cast<size_t>(c) * list.size() / static_cast<size_t>(std::max(count, 1));
      caller* raw = cl.get();
      // raw, offset and list are copied because they end with launch. What is captured by
      // reference belongs to RunProcess, which therefore has to join the threads before it
      // returns.
      cl->thread = std::thread([&, raw, offset, list] {
        callerLoop(stub.get(), list, offset, plan, end, &live, &raw->stats);
      });
      callers.push_back(std::move(cl));
    }
  };
  // The process as it started, before any load.
  r.samples.push_back(Sample{0, plugin.Sample(), 0, 0});
  launch(healthy, plan.healthyCallers, false);
  launch(affected, plan.affectedCallers, true);

  // Monitor: process samples at every interval, a liveness check in between.
  uint64_t lastCalls = 0, lastFailed = 0;
  auto nextSample = start + std::chrono::milliseconds(static_cast<int64_t>(plan.sampleEvery * 1000));
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A dead process ends the run early; the stop flag keeps the callers from failing call after
    // call until the planned end.
    if (!plugin.Alive()) {
      r.diedDuringRun = true;
      live.stop = true;
      break;
    }
    auto now = Clock::now();
    if (now >= nextSample || now >= end) {
      Sample s;
      s.seconds = std::chrono::duration<double>(now - start).count();
      s.proc = plugin.Sample();
      // Each total is loaded once and used for both the difference and the next baseline, so calls
      // finishing in between fall into the next interval. From 500 to 800 calls gives 300.
      uint64_t calls = live.calls, failed = live.failed;
      s.calls = calls - lastCalls;
      s.failed = failed - lastFailed;
      lastCalls = calls;
      lastFailed = failed;
      r.samples.push_back(s);
      // Advances from the planned time, not from now, so late wake-ups do not add up to a drift.
      nextSample += std::chrono::milliseconds(static_cast<int64_t>(plan.sampleEvery * 1000));
    }
  }
  // The loop can end without a closing sample. One is added only if the last lies more than half
  // an interval before the planned end: for 60 seconds sampled every 5, earlier than 57.5.
  if (!r.diedDuringRun && (r.samples.empty() || r.samples.back().seconds < plan.seconds - plan.sampleEvery / 2)) {
    Sample s;
    s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    s.proc = plugin.Sample();
    s.calls = live.calls - lastCalls;
    s.failed = live.failed - lastFailed;
    r.samples.push_back(s);
  }
  // Waits for calls still in flight. The allocation count and r.seconds are taken after this, so
  // they cover the same calls as the merged statistics.
  for (auto& c : callers) c->thread.join();
  if (allocs) {
    auto [n, bytes] = allocs->read();
    r.allocations = static_cast<double>(n - allocsAtStart.first);
    r.allocatedBytes = static_cast<double>(bytes - allocsAtStart.second);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (plan.helperCpu) r.helperCpuSeconds = plan.helperCpu() - helperAtStart;
  // Catches a process that exited after the monitor's last check, before Shutdown ends it on
  // purpose.
  if (!r.diedDuringRun && !plugin.Alive()) r.diedDuringRun = true;
  for (auto& c : callers) (c->affected ? r.affected : r.healthy).Merge(std::move(c->stats));
  r.exitCode = plugin.Shutdown();
  // Copied after Shutdown so that the log can include what the plugin writes while stopping.
  r.log = plugin.Stderr();
  return r;
}

}  // namespace e2ebench
