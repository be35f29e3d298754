// /proc figures of a running process, for the memory and load drivers.
#pragma once

#include <sys/types.h>

namespace support {

struct ProcSample {
  long rssKiB = -1;
  long threads = -1;
  long fds = -1;
  double cpuSeconds = -1;  // user + system time so far
};

// The figures of pid now; a figure that cannot be read stays -1.
ProcSample SampleProcess(pid_t pid);

}  // namespace support
