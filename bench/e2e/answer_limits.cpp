// answer_limits: how the plugin holds up while it frames large answers.
// A local nginx serves {"headers": [rows...]} at /get; every round starts a
// fresh release plugin and runs one mode through its socket:
//   concurrent  --calls QueryData calls at once (default 20), each on its own
//               data source, each framing a --small-mb answer (default 2.5);
//               the plugin's peak RSS (VmHWM, and VmRSS sampled every 10 ms)
//   deadline    one call with a --deadline-ms gRPC deadline (default 1500) on
//               a --big-mb answer (default 260, within the
//               default response cap) that takes longer to frame;
//               the time from the deadline until the plugin's CPU (utime +
//               stime, sampled every 10 ms) stops rising
//   sigterm     SIGTERM to the plugin --term-ms after a call on a --big-mb
//               answer started (default: half of that call's time on a
//               plugin left alone, measured once first); the time to exit
// Prints one line per round and min/median/max over the rounds.
//
//   answer_limits <pluma executable> <concurrent|deadline|sigterm> [--rounds 5]
//       [--calls 20] [--small-mb 2.5] [--big-mb 260] [--deadline-ms 1500] [--term-ms N]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/static_nginx.h"
#include "framing/rows_doc.h"
#include "hosted_plugin.h"
#include "plugin_context.h"
#include "pluginv2/backend.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSampleEvery = std::chrono::milliseconds(10);

struct Options {
  std::string mode;
  int rounds = 5;
  int calls = 20;
  double smallMB = 2.5;
  double bigMB = 260;
  int deadlineMs = 1500;
  int termMs = -1;
};

double msSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// One field of /proc/PID/status in KiB (VmHWM, VmRSS), -1 when unreadable.
long statusKiB(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::strtol(line.c_str() + n + 1, nullptr, 10);
  return -1;
}

pluginv2::QueryDataRequest request(int dataSourceId) {
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = e2ebench::OneDataSourceContext();
  auto* ds = req.mutable_plugincontext()->mutable_datasourceinstancesettings();
  ds->set_id(dataSourceId);
  ds->set_uid("ds-" + std::to_string(dataSourceId));
  req.set_format(pluginv2::ARROW);
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_json(R"({"serviceId":"httpbin","queryType":"get"})");
  return req;
}

// "ok, N frame bytes", "query failed: ..." or "call failed: ...".
std::string outcome(const grpc::Status& st, const pluginv2::QueryDataResponse& resp) {
  if (!st.ok()) return "call failed: " + st.error_message();
  auto it = resp.responses().find("A");
  if (it == resp.responses().end()) return "no answer for A";
  if (!it->second.error().empty()) return "query failed: " + it->second.error().substr(0, 200);
  size_t bytes = 0;
  for (const auto& f : it->second.frames()) bytes += f.size();
  return "ok, " + std::to_string(bytes) + " frame bytes";
}

std::string rowsAnswer(double mb) {
  return "{\"headers\":" + benchdoc::RowsDocument(static_cast<size_t>(mb * 1e6 / 115)) + "}";
}

class Run {
 public:
  Run(std::string plugin, std::string url) : plugin_(std::move(plugin)), url_(std::move(url)) {}

  // A fresh plugin for one round; nullptr (with a message) when it did not start.
  std::unique_ptr<e2ebench::HostedPlugin> start() const {
    auto p = std::make_unique<e2ebench::HostedPlugin>(
        plugin_, std::map<std::string, std::string>{{"PLUMA_SERVER_URL_HTTPBIN", url_}});
    std::string why;
    if (!p->Start(&why)) {
      std::fprintf(stderr, "answer_limits: %s\n", why.c_str());
      return nullptr;
    }
    std::printf("  plugin pid %d\n", static_cast<int>(p->pid()));  // for a perf or /proc look
    std::fflush(stdout);
    return p;
  }

 private:
  std::string plugin_, url_;
};

// Peak RSS in MiB of calls concurrent calls, or -1.
double concurrentRound(const Run& run, const Options& o) {
  auto plugin = run.start();
  if (!plugin) return -1;
  pid_t pid = plugin->pid();
  long startRSS = statusKiB(pid, "VmRSS");
  std::atomic<bool> done{false};
  long maxRSS = startRSS;
  std::thread sampler([&] {
    while (!done.load()) {
      maxRSS = std::max(maxRSS, statusKiB(pid, "VmRSS"));
      std::this_thread::sleep_for(kSampleEvery);
    }
  });
  auto stub = pluginv2::Data::NewStub(plugin->channel());
  std::vector<std::string> outcomes(static_cast<size_t>(o.calls));
  std::atomic<int> ready{0};
  std::vector<std::thread> callers;
  auto begin = Clock::now();
  for (int i = 0; i < o.calls; i++)
    callers.emplace_back([&, i] {
      auto req = request(100 + i);
      ready++;
      while (ready.load() < o.calls) std::this_thread::yield();
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
      pluginv2::QueryDataResponse resp;
      grpc::Status st = stub->QueryData(&ctx, req, &resp);
      outcomes[static_cast<size_t>(i)] = outcome(st, resp);
    });
  for (auto& t : callers) t.join();
  double wall = msSince(begin, Clock::now());
  done = true;
  sampler.join();
  long hwm = statusKiB(pid, "VmHWM");
  int ok = 0;
  for (const auto& s : outcomes) ok += s.rfind("ok,", 0) == 0;
  std::printf("  %d/%d calls ok (first: %s) in %.0f ms; RSS at start %.1f MiB, max sampled VmRSS %.1f MiB, VmHWM %.1f MiB (%.1f MB)\n",
              ok, o.calls, outcomes[0].c_str(), wall, startRSS / 1024.0, maxRSS / 1024.0, hwm / 1024.0,
              hwm * 1024.0 / 1e6);
  plugin->Shutdown();
  return ok == o.calls ? hwm / 1024.0 : -1;
}

// Milliseconds from the deadline until the plugin's CPU stopped rising, or
// -1 when the call did not end by its deadline; *cpuSpent gets the CPU
// seconds the plugin spent from the deadline to that stop.
double deadlineRound(const Run& run, const Options& o, double* cpuSpent) {
  auto plugin = run.start();
  if (!plugin) return -1;
  auto stub = pluginv2::Data::NewStub(plugin->channel());
  std::string result;
  auto begin = Clock::now();
  auto deadline = begin + std::chrono::milliseconds(o.deadlineMs);
  std::thread caller([&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(o.deadlineMs));
    pluginv2::QueryDataResponse resp;
    grpc::Status st = stub->QueryData(&ctx, request(7), &resp);
    result = outcome(st, resp);
  });
  // CPU is idle once it stays flat for kFlat samples in a row; the stop is
  // the first sample of that run. The samples go on until then (or 30 s).
  constexpr int kFlat = 30;
  double lastCpu = plugin->Sample().cpuSeconds;
  Clock::time_point flatSince = Clock::now();
  int flat = 0;
  double cpuAtDeadline = -1;
  Clock::time_point stop{};
  while (msSince(begin, Clock::now()) < 30000) {
    std::this_thread::sleep_for(kSampleEvery);
    auto now = Clock::now();
    double cpu = plugin->Sample().cpuSeconds;
    if (cpuAtDeadline < 0 && now >= deadline) cpuAtDeadline = cpu;
    if (cpu > lastCpu) {
      flat = 0;
      flatSince = now;
    } else if (++flat >= kFlat && now > deadline) {
      stop = std::max(flatSince, deadline);
      break;
    }
    lastCpu = cpu;
  }
  caller.join();
  double cpuAtStop = plugin->Sample().cpuSeconds;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double cpuAfter = plugin->Sample().cpuSeconds;
  bool expired = result.find("call failed") == 0;
  *cpuSpent = cpuAtDeadline < 0 ? -1 : cpuAtStop - cpuAtDeadline;
  double ms = stop == Clock::time_point{} ? -1 : msSince(deadline, stop);
  // The deadline on the monotonic clock, to line it up with perf record -k mono.
  std::printf("  deadline at monotonic %.3f s; call: %s; CPU rose %.2f s after the deadline, stopped %.0f ms after it; "
              "%.2f s more in the next second\n",
              std::chrono::duration<double>(deadline.time_since_epoch()).count(), result.c_str(), cpuAtDeadline < 0 ? -1 : cpuAtStop - cpuAtDeadline, ms, cpuAfter - cpuAtStop);
  if (!expired) std::printf("  the call ended before its deadline: use a larger --big-mb\n");
  plugin->Shutdown();
  return expired ? ms : -1;
}

// Milliseconds of one call on a plugin left alone.
double callMs(const Run& run) {
  auto plugin = run.start();
  if (!plugin) return -1;
  auto stub = pluginv2::Data::NewStub(plugin->channel());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  pluginv2::QueryDataResponse resp;
  auto begin = Clock::now();
  grpc::Status st = stub->QueryData(&ctx, request(7), &resp);
  double ms = msSince(begin, Clock::now());
  std::printf("one call alone: %.0f ms, %s\n", ms, outcome(st, resp).c_str());
  plugin->Shutdown();
  return ms;
}

// Milliseconds from SIGTERM to the plugin's exit, or -1.
double sigtermRound(const Run& run, const Options& o) {
  auto plugin = run.start();
  if (!plugin) return -1;
  auto stub = pluginv2::Data::NewStub(plugin->channel());
  std::string result;
  std::thread caller([&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    pluginv2::QueryDataResponse resp;
    grpc::Status st = stub->QueryData(&ctx, request(7), &resp);
    result = outcome(st, resp);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(o.termMs));
  double cpuAtTerm = plugin->Sample().cpuSeconds;
  auto term = Clock::now();
  plugin->Signal(SIGTERM);
  int status = 0;
  while (plugin->Alive(&status) && msSince(term, Clock::now()) < 30000)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double ms = msSince(term, Clock::now());
  bool exited = !plugin->Alive(&status);
  caller.join();
  std::printf("  SIGTERM %d ms into the call (plugin CPU %.2f s then); %s after %.0f ms (%s); call: %s\n", o.termMs,
              cpuAtTerm, exited ? "exited" : "still running", ms,
              !exited                ? "killed"
              : WIFEXITED(status)    ? ("exit code " + std::to_string(WEXITSTATUS(status))).c_str()
              : WIFSIGNALED(status)  ? ("signal " + std::to_string(WTERMSIG(status))).c_str()
                                     : "?",
              result.c_str());
  return exited ? ms : -1;
}

bool parse(int argc, char** argv, Options* o) {
  if (argc < 3) return false;
  o->mode = argv[2];
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--rounds") o->rounds = std::atoi(v);
    else if (k == "--calls") o->calls = std::atoi(v);
    else if (k == "--small-mb") o->smallMB = std::atof(v);
    else if (k == "--big-mb") o->bigMB = std::atof(v);
    else if (k == "--deadline-ms") o->deadlineMs = std::atoi(v);
    else if (k == "--term-ms") o->termMs = std::atoi(v);
    else return false;
  }
  return o->mode == "concurrent" || o->mode == "deadline" || o->mode == "sigterm";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: answer_limits <pluma executable> <concurrent|deadline|sigterm> [--rounds N] [--calls N]\n"
                 "       [--small-mb MB] [--big-mb MB] [--deadline-ms MS] [--term-ms MS]\n");
    return 2;
  }
  char dirTemplate[] = "/tmp/pluma-answer-limits-XXXXXX";
  if (!mkdtemp(dirTemplate)) return 2;
  std::string body = rowsAnswer(o.mode == "concurrent" ? o.smallMB : o.bigMB);
  std::printf("%s: answer body %.2f MB\n", o.mode.c_str(), static_cast<double>(body.size()) / 1e6);
  int rc = 0;
  {
    benchsupport::StaticNginx nginx(dirTemplate, body);
    body.clear();
    body.shrink_to_fit();
    if (!nginx.Start()) {
      std::fprintf(stderr, "answer_limits: nginx did not start\n");
      return 2;
    }
    Run run(argv[1], nginx.BaseURL());
    if (o.mode == "sigterm" && o.termMs < 0) {
      double alone = callMs(run);
      if (alone < 0) return 2;
      o.termMs = static_cast<int>(alone / 2);
    }
    std::vector<double> figures, cpuAfterDeadline;
    for (int r = 1; r <= o.rounds; r++) {
      std::printf("round %d\n", r);
      double f = o.mode == "concurrent" ? concurrentRound(run, o)
                 : o.mode == "deadline" ? deadlineRound(run, o, &cpuAfterDeadline.emplace_back())
                                        : sigtermRound(run, o);
      std::fflush(stdout);
      if (f < 0) rc = 1;
      else figures.push_back(f);
    }
    std::sort(figures.begin(), figures.end());
    const char* what = o.mode == "concurrent" ? "peak RSS (VmHWM) MiB"
                       : o.mode == "deadline" ? "ms from the deadline until CPU stopped rising"
                                              : "ms from SIGTERM to exit";
    if (!figures.empty())
      std::printf("%s %s over %zu rounds: min %.1f median %.1f max %.1f\n", o.mode.c_str(), what, figures.size(),
                  figures.front(), figures[figures.size() / 2], figures.back());
    std::sort(cpuAfterDeadline.begin(), cpuAfterDeadline.end());
    if (!cpuAfterDeadline.empty())
      std::printf("deadline CPU seconds spent after the deadline over %zu rounds: min %.2f median %.2f max %.2f\n",
                  cpuAfterDeadline.size(), cpuAfterDeadline.front(), cpuAfterDeadline[cpuAfterDeadline.size() / 2],
                  cpuAfterDeadline.back());
    nginx.Stop();
  }
  std::string rm = std::string("rm -rf ") + dirTemplate;
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "answer_limits: cannot remove %s\n", dirTemplate);
  return rc;
}
