/*
 * Collects a process's memory, thread, CPU and descriptor figures from three places under /proc.
 * Each source is read on its own, so one that cannot be opened leaves its fields at -1 and the
 * others are still filled.
 */
#include "support/proc_sample.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace support {

ProcSample SampleProcess(pid_t pid) {
  ProcSample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces): state is field 3,
  // utime and stime are fields 14 and 15.
  if (auto close = text.rfind(')'); close != std::string::npos) {
    // Skipping two characters passes the parenthesis and the space, so the first token is field 3:
    // "7 (a b) S 1" starts at "S".
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; i++)
      if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
    s.cpuSeconds = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    long n = 0;
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
    // Sampling the calling process itself also counts the descriptor opendir holds.
    s.fds = n;
  }
  return s;
}

}  // namespace support
