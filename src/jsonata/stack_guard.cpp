/*
 * Tells whether the calling thread is close to the end of its stack by comparing the address of a
 * local variable with the lowest stack address.
 */
#include "jsonata/stack_guard.h"

#include <pthread.h>

#include <cstdint>

namespace jsonata {

namespace {
#if defined(PLUMA_SANITIZED) || defined(__SANITIZE_ADDRESS__)
constexpr size_t kMargin = 512 * 1024;  // sanitizer frames are several times larger
#else
constexpr size_t kMargin = 128 * 1024;
#endif

// Threads have separate stacks, so the bound is looked up once per thread and then reused.
uintptr_t stackLow() {
  thread_local uintptr_t low = [] {
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    uintptr_t result = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) result = reinterpret_cast<uintptr_t>(addr);
      pthread_attr_destroy(&attr);
    }
    if (result == 0) {
      // Unknown bounds: assume 1 MiB below the current frame.
      char probe;
      result = reinterpret_cast<uintptr_t>(&probe) - 1024 * 1024;
    }
    return result;
  }();
  return low;
}
}  // namespace

bool stackNearlyExhausted() {
  char probe;
  auto here = reinterpret_cast<uintptr_t>(&probe);
  // Relies on a stack that grows downward: with low at 0x100000 and a 128 KiB margin, addresses
  // below 0x120000 give true.
  return here < stackLow() + kMargin;
}

}  // namespace jsonata
