// Arbitrary bytes from the host's side of a multiplexed connection: the
// header decoder never reads past its input, and a whole session fed the
// bytes ends cleanly (no crash, no hang, no leak) with its streams relayed
// to servers that never read.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/grpcplugin/yamux_frame.h"
#include "backend/grpcplugin/yamux_loop.h"

namespace yx = grpcplugin::yamux;

namespace {

std::mutex gMu;
std::vector<int> gServers;  // the server ends of this input's streams

// One relay loop for every input, as the plugin has one for every session.
yx::Loop& relay() {
  static std::unique_ptr<yx::Loop> loop = [] {
    auto started = yx::Loop::Start([] {
      int p[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) return -1;
      std::lock_guard lock(gMu);
      gServers.push_back(p[1]);
      return p[0];
    });
    if (!started.ok()) std::abort();
    return std::move(*started);
  }();
  return *loop;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at + yx::kHeaderSize <= in.size();) {
    auto d = yx::DecodeHeader(in.substr(at, yx::kHeaderSize), yx::kInitialWindow);
    if (!std::holds_alternative<yx::FrameHeader>(d)) break;
    const auto& h = std::get<yx::FrameHeader>(d);
    at += yx::kHeaderSize + (h.type == yx::FrameType::Data ? h.length : 0);
  }

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  relay().Adopt(sv[1]);
  std::thread feeder([&] {
    (void)send(sv[0], data, size, MSG_NOSIGNAL);
    shutdown(sv[0], SHUT_WR);
  });
  // The session closes its end once the host has said all and read what
  // was queued for it.
  char buf[4096];
  while (read(sv[0], buf, sizeof buf) > 0) {
  }
  feeder.join();
  close(sv[0]);
  std::lock_guard lock(gMu);
  for (int fd : gServers) close(fd);
  gServers.clear();
  return 0;
}
