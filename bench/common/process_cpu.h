// CPU time of helper processes (proxies, servers) measured from /proc, so a
// load run can count what the peers it starts spend beside the plugin.
#pragma once

#include <sys/types.h>

#include <vector>

namespace benchsupport {

// User + system CPU seconds of one process (0 when it is gone).
double ProcessCpuSeconds(pid_t pid);

// The processes and all their descendants (servers that work in child
// processes); pids <= 0 are left out.
std::vector<pid_t> WithDescendants(const std::vector<pid_t>& roots);

// The CPU seconds of the processes and all their descendants.
double TreeCpuSeconds(const std::vector<pid_t>& roots);

}  // namespace benchsupport
