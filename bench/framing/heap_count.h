/* Heap blocks taken by this process so far (malloc, calloc, realloc and the
 * aligned forms; operator new takes its blocks through malloc), counted by
 * heap_count.c, which the benchmark links in place of the C library's
 * entry points. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
uint64_t pluma_heap_blocks_taken(void);
#ifdef __cplusplus
}
#endif
