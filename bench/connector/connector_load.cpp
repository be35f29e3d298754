// Load driver: QueryData of the embedded spec against a local nginx that
// serves a fixed 1 KB /get answer, with 64 concurrent host calls, next to
// wrk with 64 connections on the same URL in the same run. Also measures
// the latency the plugin adds on top of the bare HTTP exchange.
//
//   connector_load [rounds=5] [concurrency=64]
// Each round runs wrk, QueryData and the bare client for one second each;
// rates and percentiles are the medians over the rounds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/httpclient/httpclient.h"
#include "config/vantora_cfg.h"
#include "sdk/pluginspec/pluginclient/instance.h"

namespace {

using Clock = std::chrono::steady_clock;

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string answer() {
  // {"headers": {...}} padded to exactly 1024 bytes.
  std::string head = R"({"headers":{"Accept-Encoding":"gzip","Host":"127.0.0.1","User-Agent":"pluma-http-client/1.1","X-Pad":")";
  std::string tail = R"("}})";
  return head + std::string(1024 - head.size() - tail.size(), 'x') + tail;
}

pid_t startNginx(const std::string& dir, int port) {
  std::string conf = dir + "/nginx.conf";
  std::ofstream(dir + "/get.json") << answer();
  std::ofstream c(conf);
  c << "worker_processes 4;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
    << "events { worker_connections 4096; }\n"
    << "http {\n access_log off;\n keepalive_requests 1000000;\n"
    << " client_body_temp_path " << dir << "; proxy_temp_path " << dir << "; fastcgi_temp_path " << dir
    << "; uwsgi_temp_path " << dir << "; scgi_temp_path " << dir << ";\n"
    << " server {\n  listen 127.0.0.1:" << port << ";\n"
    << "  location = /get { default_type application/json; alias " << dir << "/get.json; }\n }\n}\n";
  c.close();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the driver
    execl("/usr/sbin/nginx", "nginx", "-c", conf.c_str(), "-p", dir.c_str(), "-g", "daemon off;", nullptr);
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGQUIT);
  int st = 0;
  waitpid(pid, &st, 0);
}

// Runs wrk with only the standard descriptors: inherited sockets of this
// process would take the low descriptor numbers wrk's event loop is sized
// for, and its connections would fail.
double wrkRate(const std::string& url, int seconds, int conns) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    syscall(SYS_close_range, 3, ~0U, 0);
    std::string c = "-c" + std::to_string(conns), d = "-d" + std::to_string(seconds) + "s";
    execlp("wrk", "wrk", "-t4", c.c_str(), d.c_str(), url.c_str(), nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string all;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  double rate = 0;
  auto at = all.find("Requests/sec:");
  if (at != std::string::npos) rate = std::atof(all.c_str() + at + 13);
  if (rate == 0) std::fprintf(stderr, "wrk output:\n%s\n", all.c_str());
  return rate;
}

struct Stats {
  double rate = 0;
  double cpuUsPerCall = 0;  // this process's CPU time (user + system) per call
  double p50us = 0, p99us = 0;
  size_t errors = 0;
};

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

template <class Fn>
Stats drive(int threads, int seconds, Fn call) {
  std::atomic<bool> stopFlag{false};
  std::vector<std::vector<double>> lat(threads);
  std::vector<size_t> errs(threads);
  std::vector<std::thread> ts;
  auto start = Clock::now();
  double cpu0 = cpuSeconds();
  for (int i = 0; i < threads; ++i)
    ts.emplace_back([&, i] {
      lat[i].reserve(200000);
      while (!stopFlag.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        bool ok = call();
        lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!ok) ++errs[i];
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stopFlag = true;
  for (auto& t : ts) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = cpuSeconds() - cpu0;
  std::vector<double> all;
  Stats s;
  for (int i = 0; i < threads; ++i) {
    all.insert(all.end(), lat[i].begin(), lat[i].end());
    s.errors += errs[i];
  }
  std::sort(all.begin(), all.end());
  s.rate = all.size() / elapsed;
  if (!all.empty()) s.cpuUsPerCall = cpu * 1e6 / all.size();
  if (!all.empty()) {
    s.p50us = all[all.size() / 2];
    s.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int conc = argc > 2 ? std::atoi(argv[2]) : 64;
  char tmpl[] = "/tmp/pluma-nginx-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  int port = freePort();
  pid_t nginx = startNginx(dir, port);
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  setenv("PLUMA_SERVER_URL_HTTPBIN", base.c_str(), 1);
  setenv("PLUMA_SERVER_URL_POSTMAN_ECHO", base.c_str(), 1);
  auto ctx = config::WithVantoraConfig(base::Context::Background(), std::make_shared<const config::VantoraCfg>());
  auto inst = pluginclient::NewDataSourceInstance(ctx, backend::DataSourceInstanceSettings{});
  if (!inst.ok()) {
    std::fprintf(stderr, "instance: %s\n", inst.error().Message().c_str());
    stop(nginx);
    return 1;
  }
  auto& instance = dynamic_cast<pluginclient::Instance&>(**inst);
  auto query = [&] {
    backend::QueryDataRequest req;
    backend::DataQuery q;
    q.RefID = "A";
    q.JSON = R"({"serviceId":"httpbin","queryType":"get"})";
    req.Queries.push_back(q);
    auto r = instance.QueryData(ctx, &req);
    return r.ok() && !(*r)->Responses["A"].Error && (*r)->Responses["A"].Frames.size() == 1;
  };
  httpclient::Client raw{httpclient::ClientOptions{}};
  httpclient::Request rawReq;
  rawReq.URL = base + "/get";
  auto bare = [&] {
    auto r = raw.Do(ctx, rawReq);
    return r.ok() && r->StatusCode == 200;
  };

  if (!query()) {
    std::fprintf(stderr, "the first query failed\n");
    stop(nginx);
    return 1;
  }
  drive(conc, 1, query);  // warm-up
  // PLUMA_LOAD_ONLY=query|bare runs just that driver for the whole time
  // (for profiling one side).
  if (const char* only = std::getenv("PLUMA_LOAD_ONLY")) {
    Stats s = std::string(only) == "bare" ? drive(conc, seconds, bare) : drive(conc, seconds, query);
    stop(nginx);
    std::printf("%s, %d concurrent: %.0f req/s  p50 %.1f us  p99 %.1f us  CPU %.1f us per call  errors %zu\n", only,
                conc, s.rate, s.p50us, s.p99us, s.cpuUsPerCall, s.errors);
    return 0;
  }
  // The machine may be shared: wrk, the plugin and the bare client run in
  // interleaved one-second slices, and the medians of the slices are
  // compared, so that load from elsewhere hits all three alike.
  std::vector<double> wrkRates, pluginRates, httpRates;
  Stats plugin, http;
  std::vector<double> pluginP99, httpP99, pluginP50, httpP50, pluginCpu, httpCpu;
  for (int round = 0; round < seconds; ++round) {
    double w = wrkRate(base + "/get", 1, conc);
    if (w == 0) w = wrkRate(base + "/get", 1, conc);  // one retry; the failure went to stderr
    if (w > 0) wrkRates.push_back(w);
    Stats p = drive(conc, 1, query);
    Stats h = drive(conc, 1, bare);
    pluginRates.push_back(p.rate);
    httpRates.push_back(h.rate);
    pluginCpu.push_back(p.cpuUsPerCall);
    httpCpu.push_back(h.cpuUsPerCall);
    pluginP99.push_back(p.p99us);
    httpP99.push_back(h.p99us);
    pluginP50.push_back(p.p50us);
    httpP50.push_back(h.p50us);
    plugin.errors += p.errors;
    http.errors += h.errors;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  double wrk = median(wrkRates);
  plugin.rate = median(pluginRates);
  plugin.p99us = median(pluginP99);
  plugin.p50us = median(pluginP50);
  http.rate = median(httpRates);
  http.p99us = median(httpP99);
  http.p50us = median(httpP50);
  plugin.cpuUsPerCall = median(pluginCpu);
  http.cpuUsPerCall = median(httpCpu);
  Stats plugin1 = drive(1, seconds, query);
  Stats http1 = drive(1, seconds, bare);
  stop(nginx);

  std::printf("medians of %d interleaved one-second rounds\n", seconds);
  std::printf("wrk -c%d:                      %10.0f req/s\n", conc, wrk);
  std::printf("QueryData, %d concurrent:      %10.0f req/s  p50 %7.1f us  p99 %7.1f us  errors %zu  (%.2fx wrk)\n",
              conc, plugin.rate, plugin.p50us, plugin.p99us, plugin.errors, wrk > 0 ? plugin.rate / wrk : 0);
  std::printf("bare HTTP client, %d conc.:    %10.0f req/s  p50 %7.1f us  p99 %7.1f us  errors %zu\n", conc,
              http.rate, http.p50us, http.p99us, http.errors);
  std::printf("QueryData, 1 at a time:        %10.0f req/s  p50 %7.1f us  p99 %7.1f us\n", plugin1.rate,
              plugin1.p50us, plugin1.p99us);
  std::printf("bare HTTP client, 1 at a time: %10.0f req/s  p50 %7.1f us  p99 %7.1f us\n", http1.rate, http1.p50us,
              http1.p99us);
  std::printf("CPU per call at concurrency %d: QueryData %.1f us, bare HTTP client %.1f us\n", conc,
              plugin.cpuUsPerCall, http.cpuUsPerCall);
  std::printf("plugin-added p99: %.1f us at concurrency 1, %.1f us at concurrency %d\n", plugin1.p99us - http1.p99us,
              plugin.p99us - http.p99us, conc);
  bool ok = wrk > 0 && plugin.rate >= 0.8 * wrk && plugin1.p99us - http1.p99us <= 1000 && plugin.errors == 0;
  std::printf("%s\n", ok ? "goals met (>= 0.8x wrk, plugin-added p99 <= 1 ms)" : "GOALS NOT MET");
  return ok ? 0 : 1;
}
