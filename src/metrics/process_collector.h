// Standard collectors of the process itself, read from /proc/self at each
// gathering. Figures that cannot be read are left out rather than failing
// the whole collection.
//
// Process collector:
//   process_cpu_seconds_total          counter  user + system CPU time
//   process_open_fds                   gauge    entries of /proc/self/fd
//   process_max_fds                    gauge    soft RLIMIT_NOFILE
//   process_virtual_memory_bytes       gauge    vsize
//   process_virtual_memory_max_bytes   gauge    soft RLIMIT_AS (unlimited: 2^64-1)
//   process_resident_memory_bytes      gauge    rss pages * page size
//   process_start_time_seconds         gauge    boot time + start ticks
//   process_network_receive_bytes_total, process_network_transmit_bytes_total
//                                      counters over the interfaces of /proc/self/net/dev
//
// Runtime collector (what the C++ runtime can tell about itself):
//   process_threads                    gauge    OS threads of the process
//   cpp_heap_allocated_bytes           gauge    heap bytes handed out and not yet freed
//   cpp_heap_free_bytes                gauge    heap bytes the allocator holds unused
//   cpp_heap_system_bytes              gauge    bytes the heap obtained from the system
//   cpp_info{allocator,compiler}       gauge 1  the allocator ("glibc" via mallinfo2, or
//                                               "tcmalloc" when it is linked in) and compiler
#pragma once

#include <memory>

#include "metrics/collector.h"

namespace metrics {

std::shared_ptr<Collector> NewProcessCollector();
std::shared_ptr<Collector> NewRuntimeCollector();

}  // namespace metrics
