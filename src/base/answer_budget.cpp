#include "base/answer_budget.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/format.h"

namespace base {

namespace detail {
thread_local AnswerScope* tCurrentAnswer = nullptr;
thread_local unsigned tAnswerTicks = 0;
}  // namespace detail

namespace {

thread_local int tNoRefusal = 0;

// Bytes held by all open answers, as far as their scopes have published.
std::atomic<int64_t> gAnswersHeld{0};

// A scope adds its changes to the process total in steps of this size, so
// that threads framing at once do not all write one counter per block.
constexpr int64_t kPublishStep = int64_t{1} << 20;
// Blocks at least this large are refused when they would pass a bound;
// smaller ones are taken and the loops' next check stops the answer.
constexpr size_t kRefuseFromBytes = 64 << 10;

// The cgroup's memory limit (v2, else v1), or 0 when there is none.
int64_t cgroupLimit() {
  for (const char* path : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text)) continue;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n > 0) return n;
  }
  return 0;
}

int64_t defaultMaxMemory() {
  int64_t machine = static_cast<int64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
  int64_t cgroup = cgroupLimit();
  int64_t bound = machine > 0 ? machine : (int64_t{4} << 30);
  if (cgroup > 0 && cgroup < bound) bound = cgroup;
  return bound / 4;
}

}  // namespace

int64_t MaxAnswerMemory() { return EnvNonNegative(kMaxAnswerMemoryEnv, kDefaultMaxAnswerMemory); }

int64_t MaxMemory() {
  static const int64_t fallback = defaultMaxMemory();
  return EnvNonNegative(kMaxMemoryEnv, fallback);
}

const Error& ErrAnswerMemoryExceeded() {
  static const Error e = Error::Sentinel("answer memory budget exceeded");
  return e;
}

AnswerScope::AnswerScope(const Context* ctx, int64_t held, Limits limits)
    : ctx_(ctx), limits_(limits), outer_(detail::tCurrentAnswer) {
  detail::tCurrentAnswer = this;
  charge(held);
  publish(true);
}

AnswerScope::~AnswerScope() {
  gAnswersHeld.fetch_sub(published_, std::memory_order_relaxed);
  detail::tCurrentAnswer = outer_;
}

void AnswerScope::publish(bool force) {
  int64_t delta = held_ - published_;
  if (!force && delta < kPublishStep && delta > -kPublishStep) return;
  published_ = held_;
  int64_t total = gAnswersHeld.fetch_add(delta, std::memory_order_relaxed) + delta;
  if (limits_.process > 0 && delta > 0 && total > limits_.process && why_.load(std::memory_order_relaxed) == 0)
    why_.store(static_cast<int>(Why::Process), std::memory_order_relaxed);
}

void AnswerScope::charge(int64_t bytes) {
  held_ += bytes;
  if (held_ > peak_) {
    peak_ = held_;
    if (limits_.answer > 0 && held_ > limits_.answer && why_.load(std::memory_order_relaxed) == 0)
      why_.store(static_cast<int>(Why::Answer), std::memory_order_relaxed);
  }
  publish(false);
}

bool AnswerScope::admit(size_t bytes) {
  if (bytes < kRefuseFromBytes || tNoRefusal > 0 || std::uncaught_exceptions() > 0) return true;
  const auto n = static_cast<int64_t>(bytes);
  Why why = Why::None;
  if (limits_.answer > 0 && held_ + n > limits_.answer) why = Why::Answer;
  else if (limits_.process > 0 &&
           gAnswersHeld.load(std::memory_order_relaxed) + (held_ - published_) + n > limits_.process)
    why = Why::Process;
  if (why == Why::None) return true;
  int expected = 0;
  why_.compare_exchange_strong(expected, static_cast<int>(why), std::memory_order_relaxed);
  return false;
}

bool AnswerScope::checkSlow() {
  if (why_.load(std::memory_order_relaxed) != 0) return true;
  if (ctx_ && ctx_->Done()) {
    why_.store(static_cast<int>(Why::Call), std::memory_order_relaxed);
    return true;
  }
  return false;
}

Error AnswerScope::Stopped() {
  checkSlow();
  switch (static_cast<Why>(why_.load(std::memory_order_relaxed))) {
    case Why::None: return {};
    case Why::Answer:
      return Errorf("answer needs more memory than the answer memory budget of %d bytes (set with %s)",
                    limits_.answer, kMaxAnswerMemoryEnv)
          .WithMarker(ErrAnswerMemoryExceeded());
    case Why::Process:
      return Errorf("answers being framed need more memory than the bound of %d bytes (set with %s)",
                    limits_.process, kMaxMemoryEnv)
          .WithMarker(ErrAnswerMemoryExceeded());
    case Why::Call: {
      Error why = ctx_ ? ctx_->Err() : Error();
      if (!why) why = ErrCanceled();
      // An expired call counts as cancelled too: its caller is gone either way.
      return Error::WithCause(Sprintf("framing stopped: %s", why.Message()), why).WithMarker(ErrCanceled());
    }
  }
  return {};
}

AnswerNoRefusal::AnswerNoRefusal() { ++tNoRefusal; }
AnswerNoRefusal::~AnswerNoRefusal() { --tNoRefusal; }

}  // namespace base

// ---- the process's allocation functions, which keep an open answer's count

namespace {

using base::detail::tCurrentAnswer;

inline int64_t blockSize(void* p) { return static_cast<int64_t>(malloc_usable_size(p)); }

// Blocks this large (a document's nodes, a column of a large frame, an
// answer's body) are mapped on their own and written soon after they are
// taken: they ask for transparent huge pages, which takes a fault per 2 MiB
// instead of one per 4 KiB. Only whole huge pages inside the block are
// asked for, so no memory beyond the block is touched. A hint: where the
// system does not give huge pages, nothing changes.
constexpr size_t kHugePageBlock = size_t{4} << 20;
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

void adviseHugePages(void* p, size_t n) {
#if defined(MADV_HUGEPAGE)
  const auto first = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const auto last = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

void* take(size_t n, bool nothrow) {
  base::AnswerScope* s = tCurrentAnswer;
  if (s && !s->admit(n)) {
    if (nothrow) return nullptr;
    throw base::AnswerStopped();
  }
  void* p = std::malloc(n ? n : 1);
  if (!p) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  if (n >= kHugePageBlock) adviseHugePages(p, n);
  if (s) s->charge(blockSize(p));
  return p;
}

void* takeAligned(size_t n, std::align_val_t al, bool nothrow) {
  base::AnswerScope* s = tCurrentAnswer;
  if (s && !s->admit(n)) {
    if (nothrow) return nullptr;
    throw base::AnswerStopped();
  }
  size_t align = static_cast<size_t>(al);
  if (align < sizeof(void*)) align = sizeof(void*);
  void* p = nullptr;
  if (posix_memalign(&p, align, n ? n : 1) != 0) p = nullptr;
  if (!p) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  if (s) s->charge(blockSize(p));
  return p;
}

void give(void* p) noexcept {
  if (!p) return;
  if (base::AnswerScope* s = tCurrentAnswer) s->charge(-blockSize(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return take(n, false); }
void* operator new[](size_t n) { return take(n, false); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return take(n, true); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return take(n, true); }
void* operator new(size_t n, std::align_val_t a) { return takeAligned(n, a, false); }
void* operator new[](size_t n, std::align_val_t a) { return takeAligned(n, a, false); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return takeAligned(n, a, true); }
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return takeAligned(n, a, true); }
void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, size_t) noexcept { give(p); }
void operator delete[](void* p, size_t) noexcept { give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete(void* p, std::align_val_t) noexcept { give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { give(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { give(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { give(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { give(p); }
