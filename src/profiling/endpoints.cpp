#include "profiling/endpoints.h"

#include <fstream>
#include <sstream>

#include "base/file.h"
#include "base/format.h"
#include "profiling/contention.h"
#include "profiling/cpu.h"
#include "profiling/delta/delta.h"
#include "profiling/heap.h"

namespace profiling {
namespace {

// Limits how long one request can occupy the only CPU profiling slot.
constexpr int kMaxCpuSeconds = 300;

HttpResponse text(int status, std::string body) { return {status, {}, std::move(body)}; }

HttpResponse profileResponse(const pprof::ProfileBuilder& b, const std::string& filename) {
  HttpResponse r;
  r.headers = {{"X-Content-Type-Options", "nosniff"},
               {"Content-Type", "application/octet-stream"},
               {"Content-Disposition", "attachment; filename=\"" + filename + "\""}};
  // The gzip data is the file itself, so no Content-Encoding header is set and the client saves it
  // still compressed.
  r.body = b.Gzipped();
  return r;
}

// Answers 501 for a profile this process cannot produce, with the reason as the body.
HttpResponse unavailable(const base::Error& why) {
  HttpResponse r = text(501, why.Message() + "\n");
  r.headers = {{"X-Content-Type-Options", "nosniff"}};
  return r;
}

// Lives for the whole process, because a delta needs the values of the previous request. Block and
// mutex have separate profilers, since their records can have equal keys and would overwrite each
// other's previous values.
delta::HeapProfiler& deltaHeap() {
  static auto* p = new delta::HeapProfiler();
  return *p;
}
delta::ContentionProfiler& deltaBlock() {
  static auto* p = new delta::ContentionProfiler();
  return *p;
}
delta::ContentionProfiler& deltaMutex() {
  static auto* p = new delta::ContentionProfiler();
  return *p;
}

// Both heap and allocs use this: the profile holds allocated and in-use values side by side, and
// only the download name differs.
HttpResponse heapTotals(const std::string& name) {
  if (base::Error e = HeapProfilingAvailable()) return unavailable(e);
  return profileResponse(delta::HeapTotals(HeapSnapshot(), HeapSampleRate()), name);
}

HttpResponse index() {
  std::string body =
      "<html>\n<head><title>/debug/pprof/</title></head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "Types of profiles available:\n<table>\n";
  // This list is separate from the registrations below, so a new endpoint has to be added in both
  // places. The links are relative and resolve under /debug/pprof/.
  struct entry {
    const char* name;
    const char* help;
  } entries[] = {
      {"allocs", "A sampling of all past memory allocations"},
      {"block", "Stack traces that led to blocking on our instrumented locks"},
      {"cmdline", "The command line invocation of the current program"},
      {"heap", "A sampling of memory allocations of live objects"},
      {"mutex", "Stack traces of holders of contended instrumented locks"},
      {"profile", "CPU profile. Use the seconds parameter for the duration (default 30)."},
      {"symbol", "Function names for program addresses (POST 0x1234+0x5678)"},
      {"trace", "Execution trace (not available in this runtime)"},
      {"delta_heap", "Heap profile: allocations since the previous call, objects in use now"},
      {"delta_block", "Block profile: increase since the previous call"},
      {"delta_mutex", "Mutex profile: increase since the previous call"},
  };
  for (const auto& e : entries)
    body += std::string("<tr><td><a href=\"") + e.name + "\">" + e.name + "</a></td><td>" + e.help + "</td></tr>\n";
  body += "</table>\n</body>\n</html>\n";
  return {200, {{"Content-Type", "text/html; charset=utf-8"}}, body};
}

HttpResponse cpuProfile(const HttpRequest& req, const base::Context& ctx) {
  int64_t seconds = 30;
  // Values such as "abc", "5x", "0" or "-5" are ignored and leave the default of 30 seconds; "301"
  // is parsed and then refused by the limit below.
  if (auto it = req.query.find("seconds"); it != req.query.end()) {
    char* end = nullptr;
    long long v = std::strtoll(it->second.c_str(), &end, 10);
    if (!it->second.empty() && *end == '\0' && v > 0) seconds = v;
  }
  if (seconds > kMaxCpuSeconds)
    return text(400, base::Sprintf("profile duration exceeds the server's limit of %d seconds\n", kMaxCpuSeconds));
  // Blocks this handler for the whole duration unless the context is cancelled earlier.
  auto p = CpuProfile(std::chrono::seconds(seconds), ctx);
  // A profile already in progress and a profiler library that cannot be loaded both end up here as
  // a 500.
  if (!p.ok()) {
    HttpResponse r = text(500, "Could not enable CPU profiling: " + p.error().Message() + "\n");
    r.headers = {{"X-Content-Type-Options", "nosniff"}};
    return r;
  }
  return profileResponse(*p, "profile");
}

HttpResponse symbol(const HttpRequest& req) {
  // Addresses come from the POST body, or else from the names of the query parameters: ?0x1234
  // arrives as a parameter named "0x1234", whose value is not used.
  std::string input = req.method == "POST" ? req.body : "";
  if (input.empty())
    for (const auto& [k, v] : req.query) {
      if (!input.empty()) input += '+';
      input += k;
    }
  // pprof tools probe with an empty request and take a nonzero count to mean that symbol lookup is
  // offered.
  if (input.empty()) return text(200, "num_symbols: 1\n");
  auto sym = pprof::DefaultSymbolizer();
  std::string out;
  size_t pos = 0;
  while (pos <= input.size()) {
    size_t plus = input.find('+', pos);
    std::string word = input.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
    // After the last word, pos moves one past the end, which stops the loop.
    pos = plus == std::string::npos ? input.size() + 1 : plus + 1;
    char* end = nullptr;
    // Base 0 accepts 0x-prefixed hexadecimal as well as decimal, and reads a leading 0 as octal.
    uint64_t addr = std::strtoull(word.c_str(), &end, 0);
    // Words that are not entirely a number are skipped, and so are addresses without a name below;
    // the other words are still answered.
    if (word.empty() || *end != '\0') continue;
    pprof::Symbol s = sym->Lookup(addr);
    if (!s.name.empty()) out += base::Sprintf("%s %s\n", word, s.name);
  }
  return text(200, out);
}

}  // namespace

void RegisterEndpoints(HttpServer& server) {
  server.Handle("/debug/pprof/", [](const HttpRequest& req, const base::Context&) {
    std::string name = req.path.substr(std::string("/debug/pprof/").size());
    if (name.empty()) return index();
    if (name == "heap") return heapTotals("heap");
    if (name == "allocs") return heapTotals("allocs");
    if (name == "block") return profileResponse(delta::ContentionTotals(BlockSnapshot()), "block");
    if (name == "mutex") return profileResponse(delta::ContentionTotals(MutexSnapshot()), "mutex");
    return text(404, "Unknown profile\n");
  });
  server.Handle("/debug/pprof/cmdline", [](const HttpRequest&, const base::Context&) {
    std::string cmd = base::ReadFile("/proc/self/cmdline").value_or("");
    if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
    HttpResponse r = text(200, cmd);
    r.headers = {{"X-Content-Type-Options", "nosniff"}};
    return r;
  });
  server.Handle("/debug/pprof/profile", cpuProfile);
  server.Handle("/debug/pprof/symbol", [](const HttpRequest& req, const base::Context&) { return symbol(req); });
  server.Handle("/debug/pprof/trace", [](const HttpRequest&, const base::Context&) {
    return unavailable(base::Error::New("execution traces are not available in this runtime"));
  });
  server.Handle("/debug/pprof/delta_heap", [](const HttpRequest&, const base::Context&) {
    // "gc" would force a collection first; there is no collector here.
    if (base::Error e = HeapProfilingAvailable()) return unavailable(e);
    return profileResponse(deltaHeap().Profile(HeapSnapshot(), HeapSampleRate()), "heap.pprof.gz");
  });
  server.Handle("/debug/pprof/delta_block", [](const HttpRequest&, const base::Context&) {
    return profileResponse(deltaBlock().Profile(BlockSnapshot()), "block.pprof.gz");
  });
  server.Handle("/debug/pprof/delta_mutex", [](const HttpRequest&, const base::Context&) {
    return profileResponse(deltaMutex().Profile(MutexSnapshot()), "mutex.pprof.gz");
  });
}

}  // namespace profiling
