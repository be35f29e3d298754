// Measures the time from exec to the handshake line and the resident memory
// of the idle plugin after its handshake.
//   startup_bench <plugin executable> [runs]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <plugin executable> [runs]\n", argv[0]);
    return 2;
  }
  int runs = argc > 2 ? atoi(argv[2]) : 50;
  std::vector<double> ms;
  std::vector<long> rss, anon, file;
  for (int i = 0; i < runs; i++) {
    int out[2];
    if (pipe(out) != 0) return 1;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      setenv("vantora_plugin_type", "datasource", 1);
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
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(out[0]);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(rss.begin(), rss.end());
  std::sort(anon.begin(), anon.end());
  std::sort(file.begin(), file.end());
  printf("startup to handshake: median %.2f ms, p90 %.2f ms, min %.2f ms over %d runs\n", ms[ms.size() / 2],
         ms[ms.size() * 9 / 10], ms.front(), runs);
  printf("idle RSS after handshake: median %.1f MiB, max %.1f MiB (anonymous %.1f MiB, file-backed %.1f MiB)\n",
         rss[rss.size() / 2] / 1024.0, rss.back() / 1024.0, anon[anon.size() / 2] / 1024.0,
         file[file.size() / 2] / 1024.0);
  return 0;
}
