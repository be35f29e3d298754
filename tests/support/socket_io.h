// Whole-buffer reads and writes on a connected socket, for test peers and
// load drivers.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace support {

// Sends all n bytes (no SIGPIPE); false once the peer is gone.
inline bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
inline bool WriteAll(int fd, const std::string& s) { return WriteAll(fd, s.data(), s.size()); }

// Reads exactly n bytes; false at the end of the stream or on an error.
inline bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace support
