// e2e_driver: end-to-end load, fault and soak runs of the pluma executable,
// started and called as the dashboard host does (see run.sh for the set-up
// of the upstreams).
//
//   e2e_driver answer-body                      the good upstream answer (run.sh serves it)
//   e2e_driver free-port                        a free port on 127.0.0.1
//   e2e_driver load   --plugin P --upstream URL [--trust CERT.pem] [--duration S] [--datasources N]
//                     [--callers N] [--sample S] [--max-fds N]
//   e2e_driver faults --plugin P --healthy URL --html-5xx URL --tls-plain URL --tls-self-signed URL
//                     --nginx BIN --restart-config FILE --restart-port N [--duration S] [--callers N] [--stall S]
//   e2e_driver soak   --plugin P --upstream URL [--duration S] [--callers N]
//   e2e_driver floor  --plugin P --floor FLOOR --upstream URL [--duration S per run] [--rounds N]
//                     [--plugin-cache TTL] [--alloc-counter liballoc_counter.so]
//   e2e_driver proxy-floor --plugin P --floor FLOOR --upstream URL [--duration S per run] [--rounds N]
//                     [--datasources N] [--warmup S before each run] [--levels 1,16,64]
//
// Fault targets: a server's base URL comes from the plugin's environment
// (PLUMA_SERVER_URL_<SERVER>), so within one process every data source that
// queries a service reaches the same upstream. The fault run therefore starts
// one plugin per fault and points its "httpbin" server at the fault and its
// "postman_echo" server at the good nginx; in each process 20 of the 100 data
// sources query "httpbin" (affected) and 80 query "postman_echo" (unaffected).
// Faults and good traffic thus share one process, one gRPC connection, one
// instance cache and the same HTTP machinery, which is what the isolation
// check needs, and the six faults run side by side.
//
// Exit status 0 when every check of the run holds, 1 otherwise, 2 on usage errors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process_cpu.h"
#include "fault_peer.h"
#include "load_run.h"
#include "nginx_process.h"
#include "proxy_chain.h"

namespace {

using namespace e2ebench;

const char* kUsage =
    "usage: e2e_driver answer-body | free-port\n"
    "       e2e_driver load   --plugin P --upstream URL [--trust CERT.pem] [--duration S] [--datasources N]\n"
    "                         [--callers N] [--sample S] [--max-fds N]\n"
    "       e2e_driver faults --plugin P --healthy URL --html-5xx URL --tls-plain URL --tls-self-signed URL\n"
    "                         --nginx BIN --restart-config FILE --restart-port N [--duration S] [--callers N] [--stall S]\n"
    "       e2e_driver soak   --plugin P --upstream URL [--duration S] [--callers N]\n"
    "       e2e_driver floor  --plugin P --floor FLOOR --upstream URL [--duration S] [--rounds N]\n"
    "                         [--plugin-cache TTL] [--alloc-counter liballoc_counter.so]\n"
    "       e2e_driver proxy-floor --plugin P --floor FLOOR --upstream URL [--duration S] [--rounds N]\n"
    "                         [--datasources N] [--warmup S] [--levels 1,16,64]\n";

// Prints the reason and the usage text to stderr and ends the process with status 2. Because it is
// [[noreturn]], value-returning callers such as Flags::get and main need no return after calling
// it.
[[noreturn]] void usage(const std::string& why) {
  fprintf(stderr, "e2e_driver: %s\n%s", why.c_str(), kUsage);
  exit(2);
}

// The command line after the mode, as flag name without "--" mapped to its text. Names are not
// checked against the mode, so a misspelt flag sits here unread while the mode uses its default
// or, for a required flag, ends in usage().
struct Flags {
  std::map<std::string, std::string> values;
  // For required flags: an empty value counts as missing, and both end the process through
  // usage(), so the caller gets a non-empty string without checking it.
  std::string get(const std::string& k) const {
    auto it = values.find(k);
    if (it == values.end() || it->second.empty()) usage("missing --" + k);
    return it->second;
  }
  // An absent flag yields dflt unchecked, so a default may lie outside the range demanded of given
  // values. A given value must be consumed to its last character and be above zero: "5" and "0.5"
  // pass, while "5s", "0", "-1" and an empty string end in usage().
  double number(const std::string& k, double dflt) const {
    auto it = values.find(k);
    if (it == values.end()) return dflt;
    char* end = nullptr;
    double v = strtod(it->second.c_str(), &end);
    if (!end || *end || v <= 0) usage("--" + k + " wants a positive number");
    return v;
  }
};

// Reads strict name/value pairs from index `from`. A flag without a following argument or a word
// without the leading "--" is a usage error. The word after a flag is taken as its value even if
// it starts with "--", and a repeated flag keeps its last value.
Flags parseFlags(int argc, char** argv, int from) {
  Flags f;
  for (int i = from; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) usage("bad argument " + a);
    // The pre-increment consumes the value here, so the loop's own i++ moves on to the next flag
    // name.
    f.values[a.substr(2)] = argv[++i];
  }
  return f;
}

// Asks the kernel for a port: addr is zero-initialised, so bind sees port 0 and picks a free one
// on the loopback interface, which getsockname then reads back. The socket is closed before
// returning so that the caller's server can bind the port. Gives -1 when bind fails, which main
// turns into exit status 1.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// ---- reporting -------------------------------------------------------------

struct Checks {
  // Kept in insertion order, which is the order of the printed report. A check is evaluated when
  // it is added, so later changes to the figures do not alter it.
  std::vector<std::pair<std::string, bool>> items;
  void add(const std::string& what, bool ok) { items.emplace_back(what, ok); }
  // True for an empty list as well, so a mode has to add its checks before it derives its exit
  // status from this.
  bool allOk() const {
    for (auto& [w, ok] : items)
      if (!ok) return false;
    return true;
  }
  void print() const {
    for (auto& [w, ok] : items) printf("  [%s] %s\n", ok ? "ok" : "FAIL", w.c_str());
  }
};

double mib(long kib) { return kib / 1024.0; }

// Turns the samples into rates per interval. Calls and failures already are per-interval counts,
// but the CPU time is cumulative and has to be differenced against the previous row. Example: a
// baseline with 2 s of CPU, then a sample at 10 s with 7 s of CPU and 50000 calls, gives 5000
// calls/s, 50 % CPU and 100 us per call. 100 % is one core kept busy, so a threaded plugin can
// exceed it.
void printSamples(const ProcessResult& r) {
  printf("  %7s %10s %8s %9s %8s %6s %7s %12s\n", "time", "calls/s", "failed", "RSS MiB", "threads", "fds", "CPU %",
         "CPU us/call");
  double prev = 0, prevCpu = 0;
  for (const auto& s : r.samples) {
    if (s.seconds <= 0) {  // the process before the load: no rates yet
      printf("  %6.0fs %10s %8s %9.1f %8ld %6ld %7s %12s\n", s.seconds, "-", "-", mib(s.proc.rssKiB), s.proc.threads,
             s.proc.fds, "-", "-");
      // Taking over the baseline's CPU time keeps what the process spent on starting up out of the
      // first interval's figures.
      prevCpu = s.proc.cpuSeconds;
      continue;
    }
    // The lower bound avoids a division by zero when two samples carry the same time.
    double span = std::max(0.001, s.seconds - prev);
    double cpu = s.proc.cpuSeconds - prevCpu;
    prev = s.seconds;
    prevCpu = s.proc.cpuSeconds;
    printf("  %6.0fs %10.0f %8llu %9.1f %8ld %6ld %7.0f %12.0f\n", s.seconds, s.calls / span,
           static_cast<unsigned long long>(s.failed), mib(s.proc.rssKiB), s.proc.threads, s.proc.fds,
           100 * cpu / span, s.calls ? cpu * 1e6 / static_cast<double>(s.calls) : 0.0);
  }
}

// Prints the `max` most frequent error texts. The pairs put the count first so that sorting
// through reverse iterators orders them by falling count; equal counts fall back to reverse order
// of the text, which keeps the output deterministic.
void printMessages(const GroupStats& g, size_t max) {
  std::vector<std::pair<uint64_t, std::string>> byCount;
  for (auto& [m, n] : g.messages) byCount.emplace_back(n, m);
  std::sort(byCount.rbegin(), byCount.rend());
  for (size_t i = 0; i < byCount.size() && i < max; i++)
    printf("      %8llu x %s\n", static_cast<unsigned long long>(byCount[i].first), byCount[i].second.c_str());
}

// Takes the group by non-const reference because PercentileMs wants a mutable vector. `seconds` is
// the measured run time from the result rather than the planned duration, so the rate stays right
// when a run took longer or shorter.
void printGroup(const char* name, GroupStats& g, double seconds) {
  printf("  %-11s calls %9llu  ok %9llu  query errors %8llu  gRPC failures %6llu  malformed %4llu\n", name,
         static_cast<unsigned long long>(g.calls), static_cast<unsigned long long>(g.ok),
         static_cast<unsigned long long>(g.queryErrors), static_cast<unsigned long long>(g.grpcFailures),
         static_cast<unsigned long long>(g.malformed));
  // Without calls there is no rate or latency to show; returning here also avoids dividing by the
  // zero `seconds` of a plugin that did not start.
  if (g.calls == 0) return;
  printf("  %-11s %.0f calls/s, latency p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.1f ms\n", "",
         g.calls / seconds, PercentileMs(g.latencyUs, 0.5), PercentileMs(g.latencyUs, 0.9),
         PercentileMs(g.latencyUs, 0.99), PercentileMs(g.latencyUs, 1.0));
}

void printLog(const StderrSummary& log) {
  printf("  plugin log: %llu lines (%.1f MiB), %llu not JSON, %llu sanitizer lines, %llu \"panic triggered\"\n",
         static_cast<unsigned long long>(log.lines), log.bytes / 1048576.0,
         static_cast<unsigned long long>(log.nonJsonLines), static_cast<unsigned long long>(log.sanitizerLines),
         static_cast<unsigned long long>(log.panicLines));
  for (size_t i = 0; i < log.firstNonJson.size() && i < 25; i++) printf("    | %s\n", log.firstNonJson[i].c_str());
}

// The checks shared by load, faults and soak. A start error fails the first two, since
// diedDuringRun alone stays false for a process that was not running at all. The prefix names the
// fault case where several processes report into one list.
void processChecks(Checks& c, const ProcessResult& r, const std::string& prefix) {
  c.add(prefix + "plugin started" + (r.startError.empty() ? "" : ": " + r.startError), r.startError.empty());
  c.add(prefix + "plugin process alive for the whole run", !r.diedDuringRun && r.startError.empty());
  c.add(prefix + "plugin exits with status 0 after Shutdown (got " + std::to_string(r.exitCode) + ")",
        r.exitCode == 0);
  c.add(prefix + "no \"panic triggered\" in the plugin log", r.log.panicLines == 0);
}

// RSS after warm-up (the first sample at a third of the run) against the end.
void rssVerdict(const ProcessResult& r, double seconds) {
  if (r.samples.size() < 2) return;
  // Falls back to the first sample when none reaches a third of the run. In a 60 s run sampled
  // every 10 s the loop stops at the 20 s sample.
  const Sample* warm = &r.samples.front();
  for (const auto& s : r.samples)
    if (s.seconds >= seconds / 3) {
      warm = &s;
      break;
    }
  const Sample& last = r.samples.back();
  double grow = mib(last.proc.rssKiB) - mib(warm->proc.rssKiB);
  printf("  RSS at start: %.1f MiB\n", mib(r.samples.front().proc.rssKiB));
  printf("  RSS after warm-up (%.0f s): %.1f MiB, at the end (%.0f s): %.1f MiB, change %+.1f MiB (%+.1f%%): %s\n",
         warm->seconds, mib(warm->proc.rssKiB), last.seconds, mib(last.proc.rssKiB), grow,
         100.0 * grow / std::max(1.0, mib(warm->proc.rssKiB)),
         std::abs(grow) <= std::max(4.0, 0.1 * mib(warm->proc.rssKiB)) ? "flat" : "NOT FLAT");
}

// ---- modes -----------------------------------------------------------------

std::map<std::string, std::string> serverEnv(const std::string& httpbin, const std::string& postman) {
  return {{"PLUMA_SERVER_URL_HTTPBIN", httpbin}, {"PLUMA_SERVER_URL_POSTMAN_ECHO", postman}};
}

// A run without faults: both services point at one upstream and affectedEvery keeps its default of
// 0, so the calls land in r.healthy and that group alone is reported. Fails on a single failed
// call.
int runLoad(const Flags& f) {
  ProcessPlan plan;
  plan.label = "load";
  plan.plugin = f.get("plugin");
  std::string upstream = f.get("upstream");
  plan.env = serverEnv(upstream, upstream);
  plan.seconds = f.number("duration", 60);
  plan.dataSources = static_cast<int>(f.number("datasources", 100));
  plan.healthyCallers = static_cast<int>(f.number("callers", 64));
  // Long runs sample every 10 s. Shorter ones aim at five samples but not closer than 1 s apart: a
  // 20 s run samples every 4 s, a 3 s run every 1 s.
  plan.sampleEvery = f.number("sample", plan.seconds >= 30 ? 10 : std::max(1.0, plan.seconds / 5));
  if (f.values.count("trust")) {
    std::ifstream in(f.get("trust"));
    std::stringstream pem;
    pem << in.rdbuf();
    plan.trustedCertPEM = pem.str();
    // Also catches a path that cannot be read: the stream then delivers nothing, the string stays
    // empty and the marker is not found. Without this test an empty string would mean "no
    // certificate", and the run would go on without the trust that was asked for.
    if (plan.trustedCertPEM.find("BEGIN CERTIFICATE") == std::string::npos) usage("--trust wants a PEM certificate");
  }
  printf("== load: %d data sources x %d callers for %.0f s, QueryData (Arrow) against nginx at %s%s\n",
         plan.dataSources, plan.healthyCallers, plan.seconds, upstream.c_str(),
         plan.trustedCertPEM.empty() ? "" : " (each data source trusts its self-signed certificate)");
  // stdout is buffered in full when it goes to a pipe or file; flushing shows the header before a
  // run that may last minutes.
  fflush(stdout);
  ProcessResult r = RunProcess(plan);
  printSamples(r);
  printGroup("all", r.healthy, r.seconds);
  printMessages(r.healthy, 8);
  rssVerdict(r, plan.seconds);
  printLog(r.log);
  Checks c;
  processChecks(c, r, "");
  c.add("calls were made", r.healthy.calls > 0);
  // The call count is tested again because zero failures out of zero calls would otherwise pass.
  c.add("failed calls: " + std::to_string(r.healthy.failed()), r.healthy.calls > 0 && r.healthy.failed() == 0);
  c.add("no sanitizer report in the plugin's standard error (" + std::to_string(r.log.sanitizerLines) + " lines)",
        r.log.sanitizerLines == 0);
  // The highest sampled value, so a short peak between two samples does not show. It is printed in
  // any case and becomes a check when --max-fds is given.
  long peakFds = 0;
  for (const auto& s : r.samples) peakFds = std::max(peakFds, s.proc.fds);
  printf("  open descriptors: at most %ld in the samples\n", peakFds);
  if (f.values.count("max-fds")) {
    long bound = static_cast<long>(f.number("max-fds", 0));
    // A peak of 0 fails too: a running process has open descriptors, so 0 means that no usable
    // sample was taken.
    c.add("open descriptors at most " + std::to_string(bound) + " (peak " + std::to_string(peakFds) + ")",
          peakFds > 0 && peakFds <= bound);
  }
  c.print();
  return c.allOk() ? 0 : 1;
}

// How many calls of a group are expected to end a certain way. Exact counts cannot be predicted
// for a fault that comes and goes, so `Some` stands for a real mixture.
enum class Want { None, Some, All };

// `Some` is strict on both sides: with 100 calls, 1 to 99 pass while 0 and 100 fail. `All` demands
// at least one call, but `None` holds for an idle group, so callers have to test separately that
// calls were made.
bool wanted(Want w, uint64_t n, uint64_t calls) {
  switch (w) {
    case Want::None: return n == 0;
    case Want::Some: return n > 0 && n < calls;
    case Want::All: return calls > 0 && n == calls;
  }
  return false;
}

const char* wantText(Want w) { return w == Want::None ? "none" : w == Want::Some ? "some" : "all"; }

// One fault with the outcome it should cause in the affected group. `ok` is matched against
// answers with data and `errors` against query errors. A minOkMs of 0 means that the speed of the
// good answers is not tested.
struct FaultCase {
  std::string name, what, url;
  Want ok, errors;
  double minOkMs = 0;
};

// Starts the fault upstreams, runs one plugin process per fault at the same time, and judges
// afterwards on this thread alone. The peers, the restartable nginx and the case list are locals
// that the threads use by reference or by URL, so the restarter and the runs must be joined before
// the function leaves them.
int runFaults(const Flags& f) {
  std::string plugin = f.get("plugin"), healthy = f.get("healthy");
  double seconds = f.number("duration", 60);
  int callers = static_cast<int>(f.number("callers", 64));
  double stallSeconds = f.number("stall", 5);
  auto stall = std::chrono::milliseconds(static_cast<int64_t>(stallSeconds * 1000));
  FaultPeer reset(PeerMode::ResetMidBody, AnswerBody(), stall);
  FaultPeer stalling(PeerMode::Stall, AnswerBody(), stall);
  int restartPort = static_cast<int>(f.number("restart-port", 1));
  NginxProcess restarting(f.get("nginx"), f.get("restart-config"), restartPort);
  // Started once up front, so a wrong binary or configuration ends the run here instead of
  // appearing later as a fault of the plugin.
  if (!restarting.Start()) {
    fprintf(stderr, "e2e_driver: the restartable nginx does not start (%s)\n", f.get("restart-config").c_str());
    return 1;
  }
  char stallText[64];
  snprintf(stallText, sizeof stallText, "%.0f s stall before the head or inside the body", stallSeconds);
  // The expectations follow from the fault. A restarting upstream is up part of the time, so both
  // outcomes must occur. A stall delays an answer that does arrive, so data is expected
  // throughout; its lower bound leaves 5 % for timing, which makes 4750 ms for a 5 s stall. The
  // other four can yield no good answer, so the calls must end in query errors.
  std::vector<FaultCase> cases = {
      {"upstream-restart", "nginx killed (SIGKILL) every 3 s, back after 1 s",
       "http://127.0.0.1:" + std::to_string(restartPort), Want::Some, Want::Some},
      {"reset-mid-body", "a third of the body, then a TCP reset", reset.URL(), Want::None, Want::All},
      {"stall", stallText, stalling.URL(), Want::All, Want::None, stallSeconds * 1000 * 0.95},
      {"html-5xx", "503 with nginx's HTML error page", f.get("html-5xx"), Want::None, Want::All},
      {"tls-plain-port", "https:// URL to a plain-HTTP port", f.get("tls-plain"), Want::None, Want::All},
      {"tls-self-signed", "https:// to a self-signed certificate", f.get("tls-self-signed"), Want::None, Want::All},
  };
  // The callers are shared out over the processes, and a quarter of each share goes to the fault.
  // With 64 callers and 6 cases that is 10 per process, 2 affected and 8 others. The minimums keep
  // both groups occupied: 4 per process still gives 1 and 3.
  int perProcess = std::max(4, callers / static_cast<int>(cases.size()));
  int affectedCallers = std::max(1, perProcess / 4);
  printf("== faults: %zu plugin processes side by side for %.0f s; in each, 100 data sources of which 20 (every "
         "5th) query \"httpbin\" pointed at the fault, 80 query \"postman_echo\" pointed at the good nginx; %d "
         "callers per process (%d on the affected, %d on the others)\n",
         cases.size(), seconds, perProcess, affectedCallers, perProcess - affectedCallers);
  fflush(stdout);

  // Written by this thread and polled by the restarter, hence atomic. `restarts` is a plain int
  // because it is read here after the join.
  std::atomic<bool> restartsDone{false};
  int restarts = 0;
  std::thread restarter([&] {
    // Sleeps in slices of 50 ms and looks at the flag before each, so the join at the end waits
    // for a slice rather than for the full 3 s.
    auto sleepFor = [&](int ms) {
      for (int i = 0; i < ms / 50 && !restartsDone; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    while (!restartsDone) {
      sleepFor(3000);
      // The sleep may have ended early because the runs are over; leaving here avoids one more
      // kill that no process would see.
      if (restartsDone) break;
      restarting.Kill();
      sleepFor(1000);
      if (!restarting.Start()) fprintf(stderr, "e2e_driver: nginx did not come back\n");
      restarts++;
    }
  });

  // Sized before the threads start, so each thread writes its own slot and the vector does not
  // reallocate under them. That is why no lock is needed.
  std::vector<ProcessResult> results(cases.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < cases.size(); i++) {
    // `i` is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and stays in place until the joins below.
    runs.emplace_back([&, i] {
      ProcessPlan plan;
      plan.label = cases[i].name;
      plan.plugin = plugin;
      plan.env = serverEnv(cases[i].url, healthy);
      plan.seconds = seconds;
      // Indices 0, 5, 10 up to 95 of the default 100 data sources query the service that points at
      // the fault, which makes the 20 affected ones.
      plan.affectedEvery = 5;
      plan.healthyCallers = perProcess - affectedCallers;
      plan.affectedCallers = affectedCallers;
      plan.sampleEvery = seconds >= 30 ? 10 : std::max(1.0, seconds / 5);
      results[i] = RunProcess(plan);
    });
  }
  for (auto& t : runs) t.join();
  // Set after the runs are joined, so the nginx keeps restarting for as long as its process is
  // under load.
  restartsDone = true;
  restarter.join();

  Checks all;
  printf("\n  %-17s %9s %9s %9s %6s | %9s %7s %8s %8s | %5s %4s %8s %5s\n", "fault", "affected", "ok", "q-errors",
         "gRPC", "others", "failed", "p50 ms", "p99 ms", "alive", "exit", "RSS MiB", "fds");
  for (size_t i = 0; i < cases.size(); i++) {
    auto& r = results[i];
    // A plugin that did not start may have no samples; the default value then fills its row
    // instead of back() being called on an empty vector.
    ProcSample last = r.samples.empty() ? ProcSample{} : r.samples.back().proc;
    printf("  %-17s %9llu %9llu %9llu %6llu | %9llu %7llu %8.2f %8.2f | %5s %4d %8.1f %5ld\n", cases[i].name.c_str(),
           static_cast<unsigned long long>(r.affected.calls), static_cast<unsigned long long>(r.affected.ok),
           static_cast<unsigned long long>(r.affected.queryErrors),
           static_cast<unsigned long long>(r.affected.grpcFailures + r.healthy.grpcFailures),
           static_cast<unsigned long long>(r.healthy.calls), static_cast<unsigned long long>(r.healthy.failed()),
           PercentileMs(r.healthy.latencyUs, 0.5), PercentileMs(r.healthy.latencyUs, 0.99),
           r.diedDuringRun || !r.startError.empty() ? "NO" : "yes", r.exitCode, mib(last.rssKiB), last.fds);
  }
  printf("  (affected: calls of the 20 data sources behind the fault; others: calls of the 80 behind the good "
         "nginx; gRPC: failed calls of both groups; RSS and fds: the plugin at the end of the run; nginx restarts: %d)\n",
         restarts);
  for (size_t i = 0; i < cases.size(); i++) {
    auto& r = results[i];
    auto& fc = cases[i];
    printf("\n-- %s: %s (upstream %s)\n", fc.name.c_str(), fc.what.c_str(), fc.url.c_str());
    printGroup("affected", r.affected, r.seconds);
    printMessages(r.affected, 4);
    printGroup("others", r.healthy, r.seconds);
    printMessages(r.healthy, 4);
    // The 0 quantile is the minimum, so this shows whether even the quickest good answer went
    // through the fault.
    if (!r.affected.okLatencyUs.empty())
      printf("  affected answers with data: fastest %.1f ms\n", PercentileMs(r.affected.okLatencyUs, 0));
    printLog(r.log);
    std::string p = fc.name + ": ";
    processChecks(all, r, p);
    // Both groups share one gRPC connection to the plugin, so a failure in either counts against
    // this check. A faulty upstream should surface as an error in the query's answer and not as a
    // failed call.
    all.add(p + "no call failed at the gRPC level (" +
                std::to_string(r.affected.grpcFailures + r.healthy.grpcFailures) + ")",
            r.affected.grpcFailures + r.healthy.grpcFailures == 0);
    // Malformed answers count against this as well: they came back without an error yet lack the
    // expected frame, so the caller would not learn that something went wrong.
    all.add(p + "every affected call answered with data or a per-query error text (gRPC failures " +
                std::to_string(r.affected.grpcFailures) + ", malformed " + std::to_string(r.affected.malformed) + ")",
            r.affected.calls > 0 && r.affected.grpcFailures + r.affected.malformed == 0);
    all.add(p + std::string("affected answers with data: ") + wantText(fc.ok) + " (" + std::to_string(r.affected.ok) +
                ")",
            wanted(fc.ok, r.affected.ok, r.affected.calls));
    all.add(p + std::string("affected query errors: ") + wantText(fc.errors) + " (" +
                std::to_string(r.affected.queryErrors) + ")",
            wanted(fc.errors, r.affected.queryErrors, r.affected.calls));
    // Judges the fastest answer, so one that skipped the stall is enough to fail. Without good
    // answers there is nothing to measure, since PercentileMs would give 0; the count check above
    // covers that case.
    if (fc.minOkMs > 0 && !r.affected.okLatencyUs.empty())
      all.add(p + "stalled answers waited for the stall", PercentileMs(r.affected.okLatencyUs, 0) >= fc.minOkMs);
    // The isolation check: healthy data sources live in the same process as the faulty ones, and a
    // single failed call among them fails the run.
    all.add(p + "unaffected data sources kept answering (failed " + std::to_string(r.healthy.failed()) + " of " +
                std::to_string(r.healthy.calls) + ")",
            r.healthy.calls > 0 && r.healthy.failed() == 0);
  }
  printf("\n");
  all.print();
  return all.allOk() ? 0 : 1;
}

// One process with both groups: every fifth data source goes to a peer with changing behaviour,
// the rest to the good upstream. As the peer mixes good and bad answers, the faulty group's share
// of errors is not tested, only that its answers are well formed and the calls themselves succeed.
int runSoak(const Flags& f) {
  ProcessPlan plan;
  plan.label = "soak";
  plan.plugin = f.get("plugin");
  std::string upstream = f.get("upstream");
  FaultPeer mixed(PeerMode::Mixed, AnswerBody(), std::chrono::milliseconds(1000));
  plan.env = serverEnv(mixed.URL(), upstream);
  plan.seconds = f.number("duration", 60);
  int callers = static_cast<int>(f.number("callers", 64));
  plan.affectedEvery = 5;
  // 64 callers split into 16 on the faulty peer and 48 on the good upstream.
  plan.affectedCallers = std::max(1, callers / 4);
  plan.healthyCallers = callers - plan.affectedCallers;
  plan.sampleEvery = plan.seconds >= 30 ? 10 : std::max(1.0, plan.seconds / 5);
  printf("== soak: sanitizer build %s for %.0f s, 100 data sources x %d callers; 80 data sources on the good nginx "
         "(%s), 20 on a peer rotating good answers, resets mid-body, 503 HTML pages, broken JSON, 1 s stalls and "
         "unanswered closes\n",
         plan.plugin.c_str(), plan.seconds, callers, upstream.c_str());
  fflush(stdout);
  ProcessResult r = RunProcess(plan);
  printSamples(r);
  printGroup("good", r.healthy, r.seconds);
  printMessages(r.healthy, 4);
  printGroup("faulty", r.affected, r.seconds);
  printMessages(r.affected, 8);
  printLog(r.log);
  Checks c;
  processChecks(c, r, "");
  // The start error is part of the condition because a plugin that did not start may leave a log
  // without sanitizer lines, which would look like a pass.
  c.add("no sanitizer report in the plugin's standard error (" + std::to_string(r.log.sanitizerLines) + " lines)",
        r.log.sanitizerLines == 0 && r.startError.empty());
  c.add("every plugin log line is JSON (" + std::to_string(r.log.nonJsonLines) + " are not)",
        r.log.nonJsonLines == 0);
  c.add("no call failed at the gRPC level",
        r.healthy.calls > 0 && r.healthy.grpcFailures + r.affected.grpcFailures == 0);
  c.add("faulty upstream answers are query errors or data (malformed " + std::to_string(r.affected.malformed) + ")",
        r.affected.malformed == 0);
  c.add("good data sources: failed " + std::to_string(r.healthy.failed()) + " of " + std::to_string(r.healthy.calls),
        r.healthy.calls > 0 && r.healthy.failed() == 0);
  c.print();
  return c.allOk() ? 0 : 1;
}

// ---- floor ----------------------------------------------------------------

// One side of a floor comparison: the executable and its plan
// (environment, data sources, helpers whose CPU counts as its own).
struct floorSide {
  std::string executable;
  ProcessPlan plan;
  // Tunnels opened through the proxy so far; when set, a run must open at
  // least one (its calls did pass the proxy).
  std::function<size_t()> tunnels;
};

// One plugin-or-floor run at one concurrency.
struct floorFigures {
  double callsPerSecond = 0, p50 = 0, p99 = 0, cpuUsPerCall = 0, tunnels = 0;
  double allocsPerCall = -1, kbPerCall = -1;  // with the allocation counter
  bool ok = false;
};

// Runs one side once in a fresh process and reduces the result to per-call figures. `ok` needs a
// run that completed without a failed call; when calls failed, the figures are still filled in,
// but compareWithFloor leaves them out.
floorFigures floorRun(const floorSide& side, int callers, double seconds) {
  ProcessPlan plan = side.plan;
  plan.plugin = side.executable;
  plan.seconds = seconds;
  // An interval as long as the run avoids sampling work in between; the last sample still provides
  // the CPU time at the end that the calculation below needs.
  plan.sampleEvery = seconds;
  plan.healthyCallers = callers;
  // tunnels() counts since the proxy chain started, so this run's share is the difference between
  // the counts after and before it.
  size_t tunnelsBefore = side.tunnels ? side.tunnels() : 0;
  ProcessResult r = RunProcess(plan);
  floorFigures out;
  if (side.tunnels) {
    out.tunnels = static_cast<double>(side.tunnels() - tunnelsBefore);
    if (out.tunnels == 0) {
      fprintf(stderr, "e2e floor: %s with %d callers: no call passed the proxy\n", side.executable.c_str(), callers);
      return out;
    }
  }
  if (!r.startError.empty() || r.diedDuringRun || r.samples.empty() || r.healthy.calls == 0) {
    fprintf(stderr, "e2e floor: %s with %d callers: %s\n", side.executable.c_str(), callers,
            r.startError.empty() ? "failed during the run" : r.startError.c_str());
    printMessages(r.healthy, 3);
    return out;
  }
  out.ok = r.healthy.failed() == 0;
  if (!out.ok) printMessages(r.healthy, 3);
  out.callsPerSecond = static_cast<double>(r.healthy.calls) / r.seconds;
  out.p50 = PercentileMs(r.healthy.latencyUs, 0.5);
  out.p99 = PercentileMs(r.healthy.latencyUs, 0.99);
  // Subtracts the CPU used before cpuAtStart and adds that of the helpers, so that a side pays for
  // processes working on its behalf. Example: 2 s at the start, 7 s at the end and 1 s of helpers
  // over 60000 calls give 100 us per call.
  out.cpuUsPerCall =
      (r.samples.back().proc.cpuSeconds - r.cpuAtStart + r.helperCpuSeconds) * 1e6 / static_cast<double>(r.healthy.calls);
  if (r.allocations >= 0) {
    out.allocsPerCall = r.allocations / static_cast<double>(r.healthy.calls);
    out.kbPerCall = r.allocatedBytes / 1024.0 / static_cast<double>(r.healthy.calls);
  }
  return out;
}

// The values of one figure over the rounds, with the median as its summary so that a single
// disturbed round does not shift it much.
struct spread {
  std::vector<double> v;
  // Sorts a copy, so `v` keeps the order of the rounds. An even count yields the upper of the two
  // middle values: {1, 2, 3, 4} gives 3. An empty set gives 0, which the callers print as it is.
  double median() const {
    auto s = v;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[s.size() / 2];
  }
  // `fmt` is one printf conversion for a double and is used three times, for median, minimum and
  // maximum. "%.0f" becomes "%.0f (%.0f-%.0f)", so the values {3, 1, 2} print as "2 (1-3)". An
  // empty set prints "-".
  std::string text(const char* fmt) const {
    if (v.empty()) return "-";
    char buf[128];
    std::string f = std::string(fmt) + " (" + fmt + "-" + fmt + ")";
    snprintf(buf, sizeof buf, f.c_str(), median(), *std::min_element(v.begin(), v.end()),
             *std::max_element(v.begin(), v.end()));
    return buf;
  }
};

// The collected rounds of one concurrency. In the arrays index 0 is the plugin and index 1 the
// floor; the ratios are plugin divided by floor, and p99Added is plugin minus floor, so a positive
// value means the plugin is slower.
struct floorCell {
  spread calls[2], p50[2], p99[2], cpu[2], tunnels[2], allocs[2], kb[2], callsRatio, cpuRatio, p99Added;
};

// The plugin (side 0) against the floor (side 1): interleaved rounds (the
// order alternates) at each concurrency; figures are median (min-max) over
// the rounds, ratios are taken per round. False when a run failed.
bool compareWithFloor(const floorSide sides[2], const std::vector<int>& levels, double seconds, int rounds,
                      std::map<int, floorCell>& cells) {
  bool allOk = true;
  for (int round = 0; round < rounds; round++) {
    for (int c : levels) {
      floorFigures fig[2];
      for (int k = 0; k < 2; k++) {
        // Even rounds run the plugin first and odd rounds the floor, so an advantage of going
        // first or second does not stay with one side. Results are stored by side and not by run
        // order.
        int which = (round + k) % 2;  // 0 plugin, 1 floor
        fig[which] = floorRun(sides[which], c, seconds);
      }
      // A failure on either side drops the pair for this round. Both sides' medians therefore
      // cover the same rounds, and a ratio is not formed from a run that did not complete.
      if (!fig[0].ok || !fig[1].ok) {
        allOk = false;
        continue;
      }
      auto& x = cells[c];
      for (int k = 0; k < 2; k++) {
        x.calls[k].v.push_back(fig[k].callsPerSecond);
        x.p50[k].v.push_back(fig[k].p50);
        x.p99[k].v.push_back(fig[k].p99);
        x.cpu[k].v.push_back(fig[k].cpuUsPerCall);
        if (sides[k].tunnels) x.tunnels[k].v.push_back(fig[k].tunnels);
        if (fig[k].allocsPerCall >= 0) {
          x.allocs[k].v.push_back(fig[k].allocsPerCall);
          x.kb[k].v.push_back(fig[k].kbPerCall);
        }
      }
      // Dividing within a round cancels a machine that is slower for a while: 900 against 1000
      // calls/s in one round and 450 against 500 in the next both give 0.90.
      x.callsRatio.v.push_back(fig[0].callsPerSecond / fig[1].callsPerSecond);
      x.cpuRatio.v.push_back(fig[0].cpuUsPerCall / fig[1].cpuUsPerCall);
      x.p99Added.v.push_back(fig[0].p99 - fig[1].p99);
    }
    printf("  round %d of %d done\n", round + 1, rounds);
    fflush(stdout);
  }
  for (int c : levels) {
    auto& x = cells[c];
    printf("c=%d\n", c);
    const char* names[2] = {"plugin", "floor"};
    for (int k = 0; k < 2; k++)
      printf("  %-6s calls/s %s  p50 %s ms  p99 %s ms  CPU %s us/call%s%s\n", names[k],
             x.calls[k].text("%.0f").c_str(), x.p50[k].text("%.2f").c_str(), x.p99[k].text("%.2f").c_str(),
             x.cpu[k].text("%.0f").c_str(), sides[k].tunnels ? "  tunnels " : "",
             sides[k].tunnels ? x.tunnels[k].text("%.0f").c_str() : "");
    printf("  ratio  throughput %s  CPU %s  p99 added %s ms\n", x.callsRatio.text("%.2f").c_str(),
           x.cpuRatio.text("%.2f").c_str(), x.p99Added.text("%+.2f").c_str());
    if (!x.allocs[0].v.empty() || !x.allocs[1].v.empty())
      printf("  allocations per call  plugin %s, %.0f KB  floor %s, %.0f KB\n", x.allocs[0].text("%.0f").c_str(),
             x.kb[0].median(), x.allocs[1].text("%.0f").c_str(), x.kb[1].median());
  }
  return allOk;
}

// Compares plugin and floor directly against the upstream at four fixed concurrencies. The exit
// status tells whether the runs succeeded; the ratios are reported and have no limit here.
int runFloor(const Flags& f) {
  std::string upstream = f.get("upstream");
  double seconds = f.number("duration", 5);
  int rounds = static_cast<int>(f.number("rounds", 5));
  // Order matters: compareWithFloor treats index 0 as the plugin and index 1 as the floor. The
  // plans start with their defaults, and `tunnels` stays unset, so no proxy check applies.
  floorSide sides[2] = {{f.get("plugin"), {}, {}}, {f.get("floor"), {}, {}}};
  // Gives an empty string for an absent flag, which the plan's fields take as "not in use".
  // Flags::get would end the process instead.
  auto optional = [&f](const std::string& k) {
    auto it = f.values.find(k);
    return it == f.values.end() ? std::string() : it->second;
  };
  for (auto& s : sides) {
    s.plan.label = "floor";
    s.plan.env = serverEnv(upstream, upstream);
    s.plan.allocCounter = optional("alloc-counter");
  }
  sides[1].plan.rawAnswer = true;
  // The cached variant: the plugin's data sources keep their answers, so
  // after each one's first call every call is a cache hit.
  sides[0].plan.cacheTTL = optional("plugin-cache");
  printf("== plugin%s against the floor: %d rounds of %.0f s per concurrency, median (min-max)\n",
         sides[0].plan.cacheTTL.empty() ? "" : (" with its answers cached for " + sides[0].plan.cacheTTL).c_str(),
         rounds, seconds);
  fflush(stdout);
  std::map<int, floorCell> cells;
  bool ok = compareWithFloor(sides, {1, 16, 64, 256}, seconds, rounds, cells);
  std::string allocs;
  // Both sides need counted allocations at c=64, otherwise the summary line leaves the part out.
  if (!cells[64].allocs[0].v.empty() && !cells[64].allocs[1].v.empty())
    allocs = ", allocations/call plugin " + std::to_string(std::lround(cells[64].allocs[0].median())) + " floor " +
             std::to_string(std::lround(cells[64].allocs[1].median()));
  // One closing line with the key figures. Throughput and CPU come from c=64, where the processes
  // are busy, while the added p99 comes from c=1, where calls do not queue behind one another.
  printf("floor ratio c=64: throughput %.2f, cpu %.2f, p99(c=1) %+.2f ms%s\n", cells[64].callsRatio.median(),
         cells[64].cpuRatio.median(), cells[1].p99Added.median(), allocs.c_str());
  return ok ? 0 : 1;
}

// The same through the secure SOCKS proxy: the plugin's data sources enable
// it (the host configuration names the chain's stunnel server), the floor's
// GETs go through a local stunnel client in front of the same chain. The
// floor's CPU includes its stunnel client's. "tunnels" counts the
// connections the SOCKS5 server opened to the target during a run, warm-up
// included: one per pooled connection of the side (the plugin pools per data
// source, the floor per serving handle).
int runProxyFloor(const Flags& f) {
  if (std::string missing = ProxyChain::MissingTool(); !missing.empty()) {
    printf("proxy floor: skipped, %s is not installed (scripts/install-deps.sh)\n", missing.c_str());
    return 0;
  }
  std::string upstream = f.get("upstream");
  double seconds = f.number("duration", 3);
  int rounds = static_cast<int>(f.number("rounds", 5));
  int dataSources = static_cast<int>(f.number("datasources", 100));
  double warmup = f.number("warmup", 4);
  ProxyChain chain;
  std::string why;
  // The chain has to be up before the sides are configured, because their plans take over its
  // process ids, addresses and credentials.
  if (!chain.Start(&why)) {
    fprintf(stderr, "e2e proxy floor: %s\n", why.c_str());
    return 1;
  }
  floorSide sides[2] = {{f.get("plugin"), {}, {}}, {f.get("floor"), {}, {}}};
  for (auto& s : sides) {
    s.plan.label = "proxy-floor";
    s.plan.env = serverEnv(upstream, upstream);
    s.plan.dataSources = dataSources;
    // Every tunnel is a TLS handshake and a SOCKS5 login: both sides
    // open theirs before the measured run.
    s.plan.warmupSeconds = warmup;
  }
  // The floor side alone has a helper. The process ids are copied once, so this relies on the
  // stunnel client staying the same process over the rounds.
  sides[1].plan.helperCpu = [pids = chain.ClientPids()] { return benchsupport::TreeCpuSeconds(pids); };
  int upstreamPort = std::atoi(upstream.substr(upstream.rfind(':') + 1).c_str());
  // Holds the chain by reference; the chain is declared before `sides` and therefore outlives
  // these functions.
  for (auto& s : sides) s.tunnels = [&chain, upstreamPort] { return chain.TunnelsTo(upstreamPort); };
  sides[0].plan.hostConfig = chain.HostConfig();
  sides[0].plan.socksUser = chain.User();
  sides[0].plan.socksPassword = chain.Password();
  sides[1].plan.rawAnswer = true;
  // Added after the loop above, which assigns the whole environment and would discard an earlier
  // entry. The floor finds its way into the chain through this variable, the plugin through
  // hostConfig and its credentials.
  sides[1].plan.env["PLUMA_FLOOR_PROXY"] = chain.ClientSideURL();
  printf("== plugin through the secure SOCKS proxy against the floor through a stunnel client (stunnel server + %s, "
         "%d data sources): %d rounds of %.0f s (after %.0f s of warm-up) per concurrency, median (min-max)\n",
         chain.SocksServer().c_str(), dataSources, rounds, seconds, warmup);
  fflush(stdout);
  std::map<int, floorCell> cells;
  // Taken before the first run and subtracted at the end. The difference covers both sides,
  // warm-ups included, and is shown on its own because these servers work for plugin and floor
  // alike.
  double chainBefore = benchsupport::TreeCpuSeconds(chain.ChainPids());
  std::vector<int> levels;
  std::istringstream levelList(f.values.count("levels") ? f.get("levels") : "1,16,64");
  // Entries that do not start with a positive number are skipped: "1,x,16" gives 1 and 16. A level
  // listed twice runs twice per round and adds to the same cell.
  for (std::string n; std::getline(levelList, n, ',');)
    if (int c = std::atoi(n.c_str()); c > 0) levels.push_back(c);
  if (levels.empty()) usage("--levels wants numbers of callers, e.g. 1,16,64");
  bool ok = compareWithFloor(sides, levels, seconds, rounds, cells);
  printf("  (the chain's stunnel server and SOCKS5 server used %.1f CPU seconds in all)\n",
         benchsupport::TreeCpuSeconds(chain.ChainPids()) - chainBefore);
  printf("proxy floor ratio c=16: throughput %.2f, cpu %.2f\n", cells[16].callsRatio.median(),
         cells[16].cpuRatio.median());
  return ok ? 0 : 1;
}
}  // namespace

// The two helper modes are handled before parseFlags because they take no flags and print a bare
// value for a script to capture. The remaining modes return their own exit status.
int main(int argc, char** argv) {
  if (argc < 2) usage("no mode given");
  std::string mode = argv[1];
  if (mode == "answer-body") {
    // Written without an added newline, so the output is exactly the body that the fault peers are
    // given too.
    fputs(AnswerBody().c_str(), stdout);
    return 0;
  }
  if (mode == "free-port") {
    int p = freePort();
    if (p <= 0) return 1;
    printf("%d\n", p);
    return 0;
  }
  Flags f = parseFlags(argc, argv, 2);
  if (mode == "load") return runLoad(f);
  if (mode == "faults") return runFaults(f);
  if (mode == "soak") return runSoak(f);
  if (mode == "floor") return runFloor(f);
  if (mode == "proxy-floor") return runProxyFloor(f);
  usage("unknown mode " + mode);
}
