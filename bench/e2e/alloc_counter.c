/* A preloaded allocation counter for the floor runs: counts the heap
 * allocations (malloc, calloc, realloc, the aligned forms) and the bytes
 * they ask for, in a process started with
 *   LD_PRELOAD=liballoc_counter.so PLUMA_BENCH_ALLOC_COUNTS=<file>
 * The file (at least 16 bytes, made by the reader) holds two 64-bit
 * counters, allocations and bytes, that the process adds to through a
 * shared mapping; the reader maps it too and takes differences. Each
 * thread adds in batches so the counters cost next to nothing under load;
 * a thread's last batch (fewer than kBatch) may be missing.
 * With PLUMA_BENCH_ALLOC_SITES=<file> it also samples call sites: every
 * PLUMA_BENCH_ALLOC_SAMPLE-th allocation of a thread (default 97) appends
 * one line of return addresses to <file>.<pid>, and the process's mappings
 * go to <file>.<pid>.maps; bench/e2e/alloc_sites.py turns them into a
 * breakdown by call site.
 * The allocator itself stays glibc's. */
#define _GNU_SOURCE
#include <execinfo.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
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

static int sitesFd = -1;
static char sitesMapsPath[4096];
static uint64_t sampleEvery = 97;
static __thread uint64_t sinceSample __attribute__((tls_model("initial-exec")));
static __thread int sampling __attribute__((tls_model("initial-exec")));
static _Atomic uint64_t samplesTaken;

static void copyMaps(void) {
  int in = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  int out = open(sitesMapsPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  char buf[8192];
  ssize_t n;
  while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0) {
    if (write(out, buf, (size_t)n) != n) break;
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
}

/* One line per sample: the size, then the return addresses in hex. */
static void sampleSite(size_t n) {
  if (sitesFd < 0 || sampling || ++sinceSample < sampleEvery) return;
  sinceSample = 0;
  sampling = 1;  /* backtrace may allocate the first time */
  void* frames[48];
  int depth = backtrace(frames, 48);
  char line[48 * 19 + 32];
  int len = snprintf(line, sizeof line, "%zu", n);
  for (int i = 2; i < depth && len < (int)sizeof line - 20; i++) len += snprintf(line + len, sizeof line - (size_t)len, " %lx", (unsigned long)frames[i]);
  line[len++] = '\n';
  if (write(sitesFd, line, (size_t)len) != len) sitesFd = -1;
  uint64_t taken = atomic_fetch_add(&samplesTaken, 1) + 1;
  if (taken == 2000 || taken == 200000) copyMaps();
  sampling = 0;
}

static void count(size_t n) {
  sampleSite(n);
  pendingBytes += n;
  if (++pendingAllocations < kBatch || !shared) return;
  atomic_fetch_add_explicit(&shared->allocations, pendingAllocations, memory_order_relaxed);
  atomic_fetch_add_explicit(&shared->bytes, pendingBytes, memory_order_relaxed);
  pendingAllocations = 0;
  pendingBytes = 0;
}

__attribute__((constructor)) static void openCounters(void) {
  const char* sites = getenv("PLUMA_BENCH_ALLOC_SITES");
  if (sites && *sites && strlen(sites) + 32 < sizeof sitesMapsPath) {
    const char* every = getenv("PLUMA_BENCH_ALLOC_SAMPLE");
    if (every && atoll(every) > 0) sampleEvery = (uint64_t)atoll(every);
    char path[4096];
    snprintf(path, sizeof path, "%s.%d", sites, (int)getpid());
    snprintf(sitesMapsPath, sizeof sitesMapsPath, "%s.maps", path);
    sitesFd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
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
