// Stops jq filters whose call has ended. libjq offers no hook inside its
// interpreter loop, but the loop looks at the state's halt flag before every
// instruction; one process-wide thread sets that flag (jq_halt) for running
// filters whose context is cancelled or past its deadline. The running
// thread pays nothing per instruction.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/context.h"

extern "C" {
struct jq_state;
}

namespace utils {

// Watches one running filter for as long as it lives.
class JqWatch {
 public:
  // ctx may be nullptr (nothing is watched); it must outlive the watch.
  JqWatch(jq_state* jq, const base::Context* ctx);
  ~JqWatch();
  JqWatch(const JqWatch&) = delete;
  JqWatch& operator=(const JqWatch&) = delete;

  // True once the watchdog halted the filter.
  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }

  struct Entry;

 private:
  uint64_t id_ = 0;  // 0: not watched
  std::atomic<bool> stopped_{false};
};

}  // namespace utils
