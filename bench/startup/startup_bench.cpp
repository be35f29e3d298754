// Measures the time from exec to the handshake line, the CPU time the
// plugin spent until then (all threads; steadier than wall time on a busy
// machine) and the resident memory of the idle plugin after its handshake.
//   startup_bench <plugin executable> [runs] [--profiled] [--spec FILE] [--spec-bytes N]
// --profiled starts the plugin with profiling switched on (a free loopback
// port) and checks that the first start serves a heap profile.
// --spec runs the plugin with that spec file (PLUMA_SPEC_FILE);
// --spec-bytes writes a sound spec of about N bytes (services with servers,
// auth methods and queries with parameters) to a temporary file and uses it.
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

// A sound spec of about `bytes` bytes: services of four queries each, every
// query with a handful of parameters, as a large real spec looks.
std::string generatedSpec(size_t bytes) {
  std::string services, defs, servers, queries, list;
  for (int i = 0; list.size() + services.size() + servers.size() + queries.size() < bytes; i++) {
    std::string id = "service_" + std::to_string(i), sep = i ? "," : "";
    list += sep + "\"" + id + "\"";
    std::string qids;
    for (int q = 0; q < 4; q++) {
      std::string qid = id + "_query_" + std::to_string(q);
      qids += std::string(q ? "," : "") + "\"" + qid + "\"";
      queries += std::string(queries.empty() ? "" : ",") + "\"" + qid + "\":{\"name\":\"Query " + qid +
                 "\",\"path\":\"/api/v1/items/{id}\",\"method\":\"GET\",\"params\":["
                 "{\"key\":\"id\",\"in\":\"path\",\"required\":true,\"description\":\"The item\"},"
                 "{\"key\":\"limit\",\"in\":\"query\",\"type\":\"number\",\"default\":100},"
                 "{\"key\":\"since\",\"in\":\"query\",\"default\":\"${__from:date:iso}\"},"
                 "{\"key\":\"tags\",\"in\":\"query\",\"type\":\"array\",\"options\":[{\"value\":\"a\",\"label\":\"A\"}]}],"
                 "\"parsingOptions\":{\"rootSelector\":\"data.items\",\"fieldOverrides\":[{\"name\":\"ts\","
                 "\"format\":\"timestamp_epoch\"}]},\"pagination\":{\"strategy\":\"offset\",\"offsetParam\":"
                 "\"offset\",\"sizeParam\":\"limit\",\"pageSize\":100}}";
    }
    services += sep + "\"" + id + "\":{\"type\":\"rest\",\"name\":\"Service " + std::to_string(i) +
                "\",\"servers\":[\"" + id + "\"],\"queries\":[" + qids + "],\"healthChecks\":[\"" + id + "_query_0\"]}";
    servers += sep + "\"" + id + "\":{\"name\":\"Server\",\"url\":\"https://" + id +
               ".example.invalid\",\"authMethods\":[\"none\",\"token\"]}";
  }
  return "{\"name\":\"generated\",\"services\":[" + list + "],\"$defs\":{\"services\":{" + services +
         "},\"servers\":{" + servers + "},\"authMethods\":{\"none\":{\"type\":\"none\"},\"token\":{\"type\":"
         "\"bearer\"}},\"queries\":{" + queries + "}}}";
}

template <typename T>
T median(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <plugin executable> [runs] [--profiled] [--spec FILE] [--spec-bytes N]\n", argv[0]);
    return 2;
  }
  int runs = argc > 2 ? atoi(argv[2]) : 50;
  bool profiled = false;
  std::string specFile, generated;
  for (int a = 3; a < argc; a++) {
    if (std::strcmp(argv[a], "--profiled") == 0) {
      profiled = true;
    } else if (std::strcmp(argv[a], "--spec") == 0 && a + 1 < argc) {
      specFile = argv[++a];
    } else if (std::strcmp(argv[a], "--spec-bytes") == 0 && a + 1 < argc) {
      std::string text = generatedSpec(static_cast<size_t>(std::atol(argv[++a])));
      char path[] = "/tmp/pluma-startup-spec-XXXXXX";
      int fd = mkstemp(path);
      if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
      close(fd);
      specFile = generated = path;
      printf("spec file of %zu bytes\n", text.size());
    } else {
      fprintf(stderr, "unknown option %s\n", argv[a]);
      return 2;
    }
  }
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
      if (!specFile.empty()) setenv("PLUMA_SPEC_FILE", specFile.c_str(), 1);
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
      if (!generated.empty()) unlink(generated.c_str());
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
  if (!generated.empty()) unlink(generated.c_str());
  printf("startup to handshake: median %.2f ms, p90 %.2f ms, min %.2f ms over %d runs%s%s\n", msMedian,
         ms[ms.size() * 9 / 10], ms.front(), runs, profiled ? " (profiling on)" : "",
         specFile.empty() ? "" : " (spec file)");
  printf("CPU time to handshake (all threads): median %.2f ms\n", cpuMedian);
  long rssMedian = median(rss), anonMedian = median(anon), fileMedian = median(file);
  printf("idle RSS after handshake: median %.1f MiB, max %.1f MiB (anonymous %.1f MiB, file-backed %.1f MiB)\n",
         rssMedian / 1024.0, rss.back() / 1024.0, anonMedian / 1024.0, fileMedian / 1024.0);
  return 0;
}
