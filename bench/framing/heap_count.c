/* Counts the heap blocks a benchmark takes: the C library's allocation
 * entry points, defined here, count and hand over to the C library's own.
 * Single counter, relaxed: the benchmarks read it on one thread. */
#define _GNU_SOURCE
#include <malloc.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "heap_count.h"

extern void* __libc_malloc(size_t n);
extern void* __libc_calloc(size_t k, size_t n);
extern void* __libc_realloc(void* p, size_t n);
extern void* __libc_memalign(size_t align, size_t n);
extern void __libc_free(void* p);

static _Atomic uint64_t taken;

static void count(void) { atomic_fetch_add_explicit(&taken, 1, memory_order_relaxed); }

uint64_t pluma_heap_blocks_taken(void) { return atomic_load_explicit(&taken, memory_order_relaxed); }

void* malloc(size_t n) {
  count();
  return __libc_malloc(n);
}

void* calloc(size_t k, size_t n) {
  count();
  return __libc_calloc(k, n);
}

void* realloc(void* p, size_t n) {
  count();
  return __libc_realloc(p, n);
}

void free(void* p) { __libc_free(p); }

void* memalign(size_t align, size_t n) {
  count();
  return __libc_memalign(align, n);
}

void* aligned_alloc(size_t align, size_t n) {
  count();
  return __libc_memalign(align, n);
}

int posix_memalign(void** out, size_t align, size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return 22; /* EINVAL */
  count();
  void* p = __libc_memalign(align, n);
  if (!p && n) return 12; /* ENOMEM */
  *out = p;
  return 0;
}

void* valloc(size_t n) {
  count();
  return __libc_memalign((size_t)sysconf(_SC_PAGESIZE), n);
}
