#include "backend/grpcplugin/relay_buffer.h"

#include <algorithm>
#include <cstring>

namespace grpcplugin::yamux {

namespace {
// Storage up to this size is kept for reuse once empty; a larger one is
// freed, so a burst does not pin its peak.
constexpr size_t kKeptCapacity = 64 * 1024;
constexpr size_t kMinCapacity = 512;
}  // namespace

void RelayBuffer::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  makeRoom(bytes.size());
  memcpy(buf_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

void RelayBuffer::Consume(size_t n) {
  begin_ += std::min(n, size());
  if (begin_ != end_) return;
  begin_ = end_ = 0;
  if (cap_ > kKeptCapacity) {
    buf_.reset();
    cap_ = 0;
  }
}

void RelayBuffer::makeRoom(size_t n) {
  if (cap_ - end_ >= n) return;
  const size_t used = size();
  if (used + n <= cap_ && begin_ >= used) {  // sliding the bytes to the front is cheap
    memmove(buf_.get(), buf_.get() + begin_, used);
  } else {
    size_t cap = std::max({cap_ * 2, used + n, kMinCapacity});
    std::unique_ptr<char[]> grown(new char[cap]);
    if (used) memcpy(grown.get(), buf_.get() + begin_, used);
    buf_ = std::move(grown);
    cap_ = cap;
  }
  begin_ = 0;
  end_ = used;
}

}  // namespace grpcplugin::yamux
