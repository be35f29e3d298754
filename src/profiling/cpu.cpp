/*
 * Runs the gperftools profiler for a limited time and turns the file it writes into a pprof
 * profile. CpuProfile loads the library on first use, claims the single running slot, records into
 * a temporary directory, waits, stops the profiler and passes the bytes to ConvertCpuProfile. The
 * converter works on the bytes alone and reports malformed or incomplete input as an error.
 */
#include "profiling/cpu.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"

namespace profiling {
namespace {

std::atomic<bool> running{false};

// The sampling profiler is loaded on the first CPU profile, not at start:
// a process that is never profiled does not map it.
struct profilerApi {
  int (*start)(const char*) = nullptr;
  void (*stop)() = nullptr;
  std::string error;
};

const profilerApi& profiler() {
  // Initialised once, even with concurrent callers; a failed load is remembered too, so later
  // requests return the same error without trying again.
  static const profilerApi api = [] {
    profilerApi a;
    // The build's library first, then the same soname wherever the loader
    // finds it.
    void* lib = dlopen(PLUMA_PROFILER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) lib = dlopen(PLUMA_PROFILER_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      a.error = base::Sprintf("cpu profiling is not available: %s", why ? why : "cannot load the profiler");
      return a;
    }
    a.start = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "ProfilerStart"));
    a.stop = reinterpret_cast<void (*)()>(dlsym(lib, "ProfilerStop"));
    if (!a.start || !a.stop) a.error = "cpu profiling is not available: the profiler library lacks its entry points";
    return a;
  }();
  return api;
}

}  // namespace

base::Result<pprof::ProfileBuilder> ConvertCpuProfile(std::string_view data, int64_t durationNanos) {
  using word = uintptr_t;
  // The file consists of machine words in native byte order, so it has to be read by a process of
  // the same word size; leftover bytes are ignored.
  size_t n = data.size() / sizeof(word);
  std::vector<word> w(n);
  // Copied because the input bytes need not be aligned for word access.
  if (n) std::memcpy(w.data(), data.data(), n * sizeof(word));
  // Header: 0, 3 (header words), 0 (version), sampling period in µs, 0.
  if (n < 5 || w[0] != 0 || w[1] < 3 || w[2] != 0) return base::Error::New("cpu profile: malformed header");
  // The header length excludes the first two words: with w[1] = 3, records begin at word 5.
  size_t pos = 2 + w[1];
  int64_t periodNanos = static_cast<int64_t>(w[3]) * 1000;
  // A missing period falls back to 10 ms, so that samples still carry CPU time.
  if (periodNanos <= 0) periodNanos = 10'000'000;
  pprof::ProfileBuilder b({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"}, periodNanos);
  b.SetDefaultSampleType("cpu");
  b.SetTime(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count() - durationNanos,
            durationNanos);
  // Records: count, depth, pcs...; the trailer is 0, 1, 0.
  while (pos + 2 <= n) {
    word count = w[pos], depth = w[pos + 1];
    // The trailer is the only successful way out; whatever follows it is not read.
    if (count == 0 && depth == 1) return b;
    // The depth is checked before the stack is copied, so a damaged count cannot read past the
    // words present.
    if (depth > 1024 || pos + 2 + depth > n) return base::Error::New("cpu profile: truncated record");
    std::vector<uint64_t> stack(w.begin() + static_cast<ptrdiff_t>(pos + 2),
                                w.begin() + static_cast<ptrdiff_t>(pos + 2 + depth));
    auto c = static_cast<int64_t>(count);
    // A count of 3 at a 10 ms period adds 3 samples and 30,000,000 ns.
    b.AddSample(stack, {c, c * periodNanos}, {}, true);
    pos += 2 + depth;
  }
  return base::Error::New("cpu profile: missing trailer");
}

base::Result<pprof::ProfileBuilder> CpuProfile(std::chrono::milliseconds duration, const base::Context& ctx) {
  const profilerApi& api = profiler();
  if (!api.error.empty()) return base::Error::New(api.error);
  // A second caller fails at once instead of waiting. The release object is declared only after
  // the flag is won, so the loser does not clear it for the winner.
  if (running.exchange(true)) return base::Error::New("cpu profiling already in use");
  struct release {
    ~release() { running = false; }
  } r;
  // A private directory (mode 0700), so nobody can plant the output file.
  std::string dirTemplate = (std::filesystem::temp_directory_path() / "pluma-cpu-XXXXXX").string();
  if (!mkdtemp(dirTemplate.data())) return base::Error::New("cpu profiling: cannot create a temporary directory");
  std::string path = dirTemplate + "/cpu.prof";
  struct cleanup {
    std::string dir;
    ~cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } c{dirTemplate};
  if (!api.start(path.c_str())) return base::Error::New("cpu profiling could not be started");
  auto start = std::chrono::steady_clock::now();
  ctx.WaitFor(duration);
  // Stop must come before the file is read, since it writes out the remaining samples and the
  // trailer.
  api.stop();
  int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that is missing or empty gives an empty string, which the converter rejects as a
  // malformed header.
  ss << in.rdbuf();
  return ConvertCpuProfile(ss.str(), elapsed);
}

}  // namespace profiling
