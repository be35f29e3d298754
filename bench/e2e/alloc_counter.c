/* A preloaded allocation counter for the floor runs: counts the heap
 * allocations (malloc, calloc, realloc, the aligned forms) and the bytes
 * they ask for, in a process started with
 *   LD_PRELOAD=liballoc_counter.so PLUMA_BENCH_ALLOC_COUNTS=<file>
 * The file (at least 16 bytes, made by the reader) holds two 64-bit
 * counters, allocations and bytes, that the process adds to through a
 * shared mapping; the reader maps it too and takes differences. Each
 * thread adds in batches so the counters cost next to nothing under load;
 * a thread's last batch (fewer than kBatch) may be missing.
 * The allocator itself stays glibc's. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <malloc.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t n);
extern void* __libc_calloc(size_t k, size_t n);
extern void* __libc_realloc(void* p, size_t n);
extern void* __libc_memalign(size_t align, size_t n);
extern void __libc_free(void* p);

struct counters {
  _Atomic uint64_t allocations;
  _Atomic uint64_t bytes;
};

static struct counters* shared;

enum { kBatch = 64 };
static __thread uint64_t pendingAllocations __attribute__((tls_model("initial-exec")));
static __thread uint64_t pendingBytes __attribute__((tls_model("initial-exec")));

static void count(size_t n) {
  pendingBytes += n;
  if (++pendingAllocations < kBatch || !shared) return;
  atomic_fetch_add_explicit(&shared->allocations, pendingAllocations, memory_order_relaxed);
  atomic_fetch_add_explicit(&shared->bytes, pendingBytes, memory_order_relaxed);
  pendingAllocations = 0;
  pendingBytes = 0;
}

__attribute__((constructor)) static void openCounters(void) {
  const char* path = getenv("PLUMA_BENCH_ALLOC_COUNTS");
  if (!path || !*path) return;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* p = mmap(NULL, sizeof(struct counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p != MAP_FAILED) shared = p;
}

void* malloc(size_t n) {
  count(n);
  return __libc_malloc(n);
}

void* calloc(size_t k, size_t n) {
  count(k * n);
  return __libc_calloc(k, n);
}

void* realloc(void* p, size_t n) {
  count(n);
  return __libc_realloc(p, n);
}

void free(void* p) { __libc_free(p); }

void* memalign(size_t align, size_t n) {
  count(n);
  return __libc_memalign(align, n);
}

void* aligned_alloc(size_t align, size_t n) {
  count(n);
  return __libc_memalign(align, n);
}

int posix_memalign(void** out, size_t align, size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return 22; /* EINVAL */
  count(n);
  void* p = __libc_memalign(align, n);
  if (!p && n) return 12; /* ENOMEM */
  *out = p;
  return 0;
}

void* valloc(size_t n) {
  count(n);
  return __libc_memalign((size_t)sysconf(_SC_PAGESIZE), n);
}
