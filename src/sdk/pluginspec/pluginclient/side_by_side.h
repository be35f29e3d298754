// Runs the independent pieces of one call side by side: the queries of one
// QueryData request wait on their upstreams together instead of one after
// the other.
#pragma once

#include <cstddef>
#include <functional>

namespace pluginclient {

// Runs task(0) .. task(n-1), at most `width` at once, and returns when every
// one has returned. The calling thread runs tasks itself; idle threads of a
// fixed process-wide pool join in. When the pool is busy the caller runs
// the rest alone, so the call always completes. When tasks throw, the first
// exception reaches the caller after every task has returned.
void RunSideBySide(size_t n, size_t width, const std::function<void(size_t)>& task);

}  // namespace pluginclient
