// The process's open file descriptor limit: raised at start, guarded by a
// reserve that new outbound connections leave free, and named when a
// failure has to say that descriptors ran out.
#pragma once

#include <cstdint>

namespace base {

// Raises the soft RLIMIT_NOFILE to the hard limit. A process that serves
// thousands of data sources needs more than the customary soft 1024 that a
// parent hands down; the hard limit is what the operator granted. Returns
// the soft limit in force afterwards (-1 when unlimited or unknown).
int64_t RaiseDescriptorLimit();

// The soft RLIMIT_NOFILE now; -1 when unlimited or unknown.
int64_t DescriptorLimit();

// Whether a descriptor just opened with this number eats into the reserve:
// the last limit/8 descriptors (at least 4, at most 64) are left to the
// rest of the process (the host's connection, log and trace writers, the
// runtime's own needs) rather than to another upstream connection. The
// kernel hands out the lowest free number, so a number this high means
// fewer than that many are free.
bool InDescriptorReserve(int fd);

// Whether the process is out of descriptors for new connections: the probe
// opens one and closes it again, and fails or lands in the reserve.
bool DescriptorsExhausted();

}  // namespace base
