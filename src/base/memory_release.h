// Giving freed heap memory back to the system after a large call: the
// allocator keeps freed pages of its arenas mapped, so after one answer of
// a few hundred megabytes the process would otherwise stay that large.
#pragma once

#include <cstddef>

namespace base {

// Answers at least this large ask for a release when they are done.
constexpr size_t kLargeAnswerBytes = 8u << 20;

// Fixes the allocator's thresholds for a process that handles answers of
// many megabytes: by default each freed large block raises the size below
// which blocks come from the arenas (up to 32 MiB) and the free space an
// arena keeps at its top (up to 64 MiB), and the top of a thread's arena is
// out of reach of a trim, so after two large answers a thread's arena held
// 64 MiB for good. Fixed thresholds keep blocks of 4 MiB and more out of
// the arenas and trim an arena whose free top passes 8 MiB. Call once at
// start, before other threads run.
void LimitRetainedHeap();

// Releases the heap's free pages shortly after now, and twice more within
// the next few seconds (the call's buffers are freed once its answer has
// been sent, which the caller does not see). Cheap to call; never blocks.
void ReleaseFreedMemorySoon();

}  // namespace base
