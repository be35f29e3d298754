/*
 * Builds two callback collectors, one for the process and one for its threads, heap and compiler.
 * Small readers parse /proc or ask the system and give an empty optional when a figure cannot be
 * had; add() turns a present value into a one-sample family and drops an empty one, so an
 * unreadable source does not cost the others. Clock ticks, page size and boot time are looked up
 * once and kept, the rest is read whenever a callback runs. Both collectors declare their family
 * names up front and must produce no others, because Gather fails on an undeclared family.
 */
#include "metrics/process_collector.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "base/file.h"
#include "metrics/callback_collector.h"

// Present only when tcmalloc is linked into the process.
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));

namespace metrics {
namespace {

// The fields of /proc/self/stat after the command name; index 0 is field 3 (state).
std::vector<std::string> statFields() {
  std::vector<std::string> fields;
  auto text = base::ReadFile("/proc/self/stat");
  if (!text) return fields;
  // The command name stands in parentheses and may itself contain spaces and ')', so only the last
  // ')' reliably ends it. Splitting the whole line on blanks would shift the later fields.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(text->substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// fieldNumber counts from 1 as in proc(5) and must be at least 3; field 14 is index 11. An empty
// list, left by a failed read, gives nullopt through the range check.
std::optional<double> statField(const std::vector<std::string>& fields, size_t fieldNumber) {
  size_t i = fieldNumber - 3;
  if (i >= fields.size()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), v);
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<double> bootTimeSeconds() {
  // Read once per process, and the outcome is kept even when it is nullopt; the start time is then
  // left out of later gatherings too.
  static const std::optional<double> boot = []() -> std::optional<double> {
    auto text = base::ReadFile("/proc/stat");
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
    }
    return std::nullopt;
  }();
  return boot;
}

std::optional<double> openFds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  double n = 0;
  while (dirent* e = readdir(d)) {
    // Skips "." and ".."; the other entries are named by descriptor number.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

std::optional<double> softLimit(int resource) {
  rlimit lim{};
  if (getrlimit(resource, &lim) != 0) return std::nullopt;
  // Converting 2^64-1 to double rounds it to 2^64, so an unlimited resource shows as about 1.8e19.
  if (lim.rlim_cur == RLIM_INFINITY) return static_cast<double>(std::numeric_limits<uint64_t>::max());
  return static_cast<double>(lim.rlim_cur);
}

// Sums of received and transmitted bytes over all interfaces.
std::optional<std::pair<double, double>> networkBytes() {
  auto text = base::ReadFile("/proc/self/net/dev");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  double rx = 0, tx = 0;
  bool any = false;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two header lines
    // Cuts at the colon because the first number may follow it without a blank, which would glue
    // it to the interface name.
    std::istringstream f(line.substr(colon + 1));
    // Receive columns come first, eight of them, so v[0] is bytes received and v[8] bytes
    // transmitted. A line with fewer than nine numbers is skipped.
    double v[9];
    for (double& x : v) f >> x;
    if (!f) continue;
    rx += v[0];
    tx += v[8];
    any = true;
  }
  // Without a single usable interface line the figures are left out instead of being reported as
  // 0.
  if (!any) return std::nullopt;
  return std::make_pair(rx, tx);
}

void add(std::vector<MetricFamily>& out, const char* name, const char* help, MetricType type,
         std::optional<double> v) {
  if (!v) return;
  Sample s;
  s.value = *v;
  out.push_back(MetricFamily{name, help, type, {std::move(s)}});
}

struct HeapFigures {
  const char* allocator;
  double allocated, free, system;
};

HeapFigures heapFigures() {
  // The symbol is weak: its address is null unless tcmalloc is linked in, so it must be tested
  // before the call.
  if (MallocExtension_GetNumericProperty) {
    size_t allocated = 0, heap = 0;
    MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &allocated);
    MallocExtension_GetNumericProperty("generic.heap_size", &heap);
    // The two properties are read one after the other and can disagree while other threads
    // allocate; the comparison keeps the unsigned subtraction from wrapping.
    return {"tcmalloc", double(allocated), heap > allocated ? double(heap - allocated) : 0.0, double(heap)};
  }
  struct mallinfo2 mi = mallinfo2();
  // Blocks obtained by mmap (hblkhd) are not part of the arena figures, so they are added to both
  // the allocated and the system bytes. Allocated plus free then equals system.
  return {"glibc", double(mi.uordblks + mi.hblkhd), double(mi.fordblks), double(mi.arena + mi.hblkhd)};
}

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() {
  // A family added in the callback below needs its name here as well. A declared name may be
  // missing from a gathering when its figure cannot be read.
  std::vector<std::string> names{"process_cpu_seconds_total",
                                 "process_max_fds",
                                 "process_network_receive_bytes_total",
                                 "process_network_transmit_bytes_total",
                                 "process_open_fds",
                                 "process_resident_memory_bytes",
                                 "process_start_time_seconds",
                                 "process_virtual_memory_bytes",
                                 "process_virtual_memory_max_bytes"};
  return std::make_shared<CallbackCollector>(std::move(names), [](std::vector<MetricFamily>& out) {
    static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    static const double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
    // Read once per gathering, so CPU time, memory sizes and start time come from the same state
    // of the process.
    auto fields = statFields();
    // User and system time in clock ticks: 250 and 50 ticks at 100 per second make 3 seconds.
    auto utime = statField(fields, 14), stime = statField(fields, 15);
    if (utime && stime)
      add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter,
          (*utime + *stime) / ticks);
    add(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge, openFds());
    add(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
        softLimit(RLIMIT_NOFILE));
    add(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
        statField(fields, 23));
    add(out, "process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
        MetricType::Gauge, softLimit(RLIMIT_AS));
    // The kernel gives this field in pages: 1000 pages of 4096 bytes are 4096000 bytes. The
    // virtual size above is already in bytes.
    if (auto rss = statField(fields, 24))
      add(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
          *rss * pageSize);
    // Ticks since boot, hence the boot time added below: 12345 ticks at 100 per second are 123.45
    // seconds after it.
    auto start = statField(fields, 22);
    auto boot = bootTimeSeconds();
    if (start && boot)
      add(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
          MetricType::Gauge, *boot + *start / ticks);
    if (auto net = networkBytes()) {
      add(out, "process_network_receive_bytes_total", "Number of bytes received by the process over the network.",
          MetricType::Counter, net->first);
      add(out, "process_network_transmit_bytes_total", "Number of bytes sent by the process over the network.",
          MetricType::Counter, net->second);
    }
    return base::Error();
  });
}

std::shared_ptr<Collector> NewRuntimeCollector() {
  std::vector<std::string> names{"cpp_heap_allocated_bytes", "cpp_heap_free_bytes", "cpp_heap_system_bytes",
                                 "cpp_info", "process_threads"};
  return std::make_shared<CallbackCollector>(std::move(names), [](std::vector<MetricFamily>& out) {
    add(out, "process_threads", "Number of OS threads in the process.", MetricType::Gauge,
        statField(statFields(), 20));
    HeapFigures heap = heapFigures();
    add(out, "cpp_heap_allocated_bytes", "Number of heap bytes allocated and still in use.", MetricType::Gauge,
        heap.allocated);
    add(out, "cpp_heap_free_bytes", "Number of heap bytes held by the allocator but not in use.",
        MetricType::Gauge, heap.free);
    add(out, "cpp_heap_system_bytes", "Number of heap bytes obtained from the system.", MetricType::Gauge,
        heap.system);
    Sample info;
    // Listed in label name order, which Sample requires.
    info.labels = {{"allocator", heap.allocator}, {"compiler", __VERSION__}};
    info.value = 1;
    out.push_back(MetricFamily{"cpp_info", "Information about the C++ runtime of the process.", MetricType::Gauge,
                               {std::move(info)}});
    return base::Error();
  });
}

}  // namespace metrics
