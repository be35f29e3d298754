#include "base/descriptor_limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace base {

int64_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // The kernel refuses a soft limit beyond its nr_open even when the
    // hard limit is unlimited: the limit then stays as it was.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<int64_t>(lim.rlim_cur);
}

int64_t DescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<int64_t>(lim.rlim_cur);
}

bool InDescriptorReserve(int fd) {
  const int64_t limit = DescriptorLimit();
  if (limit <= 0 || fd < 0) return false;
  const int64_t reserve = std::clamp<int64_t>(limit / 8, 4, 64);
  return fd >= limit - reserve;
}

bool DescriptorsExhausted() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == EMFILE || errno == ENFILE;
  const bool reserved = InDescriptorReserve(fd);
  ::close(fd);
  return reserved;
}

}  // namespace base
