// A queue of bytes on their way through the multiplexing relay: appended at
// the back, taken from the front. Storage grows only as far as the bytes
// waiting need and is given back once a large backlog is gone, so the
// thousands of idle streams and sessions a host may keep hold next to
// nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace grpcplugin::yamux {

class RelayBuffer {
 public:
  size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  const char* data() const { return buf_.get() + begin_; }

  void Append(std::string_view bytes);
  // Drops n bytes from the front.
  void Consume(size_t n);

 private:
  void makeRoom(size_t n);

  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace grpcplugin::yamux
