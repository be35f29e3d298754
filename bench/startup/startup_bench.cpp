// Measures the time from exec to the handshake line, the CPU time the
// plugin spent until then (all threads; steadier than wall time on a busy
// machine) and the resident memory of the idle plugin after its handshake.
//   startup_bench <plugin executable> [runs] [--profiled]
// --profiled starts the plugin with profiling switched on (a free loopback
// port) and checks that the first start serves a heap profile.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A field of /proc/<pid>/status in KiB ("VmRSS", "RssAnon", "RssFile").
long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  return -1;
}

// CPU time of all live threads of pid, in milliseconds.
double cpuMs(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  double ns = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream s(dir + "/" + e->d_name + "/schedstat");
    double t = 0;
    if (s >> t) ns += t;
  }
  closedir(d);
  return ns / 1e6;
}

int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// The status line and headers of GET path on 127.0.0.1:port ("" on failure).
std::string httpHead(int port, const std::string& path) {
  for (int attempt = 0; attempt < 50; attempt++) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", got;
      if (write(s, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = read(s, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      }
      close(s);
      return got.substr(0, got.find("\r\n\r\n"));
    }
    close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

template <typename T>
T median(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <plugin executable> [runs] [--profiled]\n", argv[0]);
    return 2;
  }
  int runs = argc > 2 ? atoi(argv[2]) : 50;
  bool profiled = argc > 3 && std::strcmp(argv[3], "--profiled") == 0;
  if (runs < 1) runs = 1;
  std::vector<double> ms, cpu;
  std::vector<long> rss, anon, file;
  for (int i = 0; i < runs; i++) {
    int port = profiled ? freePort() : 0;
    int out[2];
    if (pipe(out) != 0) return 1;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      setenv("vantora_plugin_type", "datasource", 1);
      if (profiled) {
        setenv("VT_PLUGIN_PROFILING_ENABLED", "true", 1);
        setenv("VT_PLUGIN_PROFILING_PORT", std::to_string(port).c_str(), 1);
      }
      execl(argv[1], argv[1], static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string got;
    char buf[512];
    while (got.find('\n') == std::string::npos) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    auto t1 = std::chrono::steady_clock::now();
    cpu.push_back(cpuMs(pid));
    if (got.find('\n') == std::string::npos) {
      fprintf(stderr, "run %d: no handshake line\n", i);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    // Idle memory once the server has settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 500 : 50));
    rss.push_back(statusKiB(pid, "VmRSS"));
    anon.push_back(statusKiB(pid, "RssAnon"));
    file.push_back(statusKiB(pid, "RssFile"));
    if (profiled && i == 0) {
      std::string head = httpHead(port, "/debug/pprof/delta_heap");
      if (head.rfind("HTTP/1.1 200", 0) != 0 && head.rfind("HTTP/1.0 200", 0) != 0) {
        fprintf(stderr, "profiled start serves no heap profile: %s\n", head.c_str());
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 1;
      }
      printf("profiled start serves heap profiles\n");
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(out[0]);
  }
  double msMedian = median(ms), cpuMedian = median(cpu);
  printf("startup to handshake: median %.2f ms, p90 %.2f ms, min %.2f ms over %d runs%s\n", msMedian,
         ms[ms.size() * 9 / 10], ms.front(), runs, profiled ? " (profiling on)" : "");
  printf("CPU time to handshake (all threads): median %.2f ms\n", cpuMedian);
  long rssMedian = median(rss), anonMedian = median(anon), fileMedian = median(file);
  printf("idle RSS after handshake: median %.1f MiB, max %.1f MiB (anonymous %.1f MiB, file-backed %.1f MiB)\n",
         rssMedian / 1024.0, rss.back() / 1024.0, anonMedian / 1024.0, fileMedian / 1024.0);
  return 0;
}
