/*
 * Reads process times and parent links from the Linux /proc file system. A tree total first
 * collects the roots and their descendants, then adds up the time of each process. Processes may
 * end between these steps; one whose stat text cannot be read then adds 0.
 */
#include "common/process_cpu.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

namespace benchsupport {

namespace {

// A file that cannot be opened gives an empty string, which callers notice by the missing
// parenthesis.
std::string readStat(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

double ProcessCpuSeconds(pid_t pid) {
  std::string text = readStat("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or parentheses, so only the
  // last one marks its end.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping the parenthesis and the space puts the stream at field 3, the state, which is why the
  // loop counts from 3.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // The fields are in clock ticks: at 100 ticks per second, 250 ticks are 2.5 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> WithDescendants(const std::vector<pid_t>& roots) {
  std::vector<std::pair<pid_t, pid_t>> parentOf;  // (pid, ppid)
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Only all-digit names in /proc are processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string text = readStat(e.path().string() + "/stat");
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parentOf.emplace_back(std::stoi(name), ppid);
  }
  std::vector<pid_t> out;
  for (pid_t r : roots)
    if (r > 0) out.push_back(r);
  // The list grows while it is walked, so children found here are searched for children in turn.
  // The find keeps a pid from entering twice, for example a root that is also a child of another
  // root.
  for (size_t i = 0; i < out.size(); ++i)
    for (auto [pid, ppid] : parentOf)
      if (ppid == out[i] && std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
  return out;
}

double TreeCpuSeconds(const std::vector<pid_t>& roots) {
  double s = 0;
  for (pid_t p : WithDescendants(roots)) s += ProcessCpuSeconds(p);
  return s;
}

}  // namespace benchsupport
