// Giving freed heap memory back to the system after a large call: the
// allocator keeps freed pages of its arenas mapped, so after one answer of
// a few hundred megabytes the process would otherwise stay that large.
#pragma once

#include <cstddef>

namespace base {

// Answers at least this large ask for a release when they are done.
constexpr size_t kLargeAnswerBytes = 8u << 20;

// Releases the heap's free pages shortly after now, and twice more within
// the next few seconds (the call's buffers are freed once its answer has
// been sent, which the caller does not see). Cheap to call; never blocks.
void ReleaseFreedMemorySoon();

}  // namespace base
