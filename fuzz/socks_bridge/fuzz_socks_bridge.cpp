// Fuzz target: the client side of the SOCKS5 exchange with the loopback
// bridge (greeting, user/password authentication, CONNECT request), sent
// over a real loopback connection. An odd first byte makes the harness
// send a correct greeting and the bridge's own credentials first, so the
// request parser is reached too. The dial behind the bridge always fails.
// Any outcome but a crash, a hang or a sanitizer report is fine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "backend/proxy/bridge.h"

namespace {

class FailingDialer : public proxy::ContextDialer {
 public:
  base::Result<std::unique_ptr<proxy::Conn>> DialContext(const base::Context&, std::string_view,
                                                          std::string_view) const override {
    return base::Error::New("dial refused");
  }
};

struct Target {
  std::shared_ptr<proxy::Bridge> bridge;
  std::string user, pass;
};

Target& target() {
  static auto* t = [] {
    auto* out = new Target();  // lives as long as the process
    proxy::BridgeOptions o;
    o.HandshakeTimeout = std::chrono::milliseconds(200);
    auto b = proxy::Bridge::Start(std::make_shared<FailingDialer>(), o);
    if (!b.ok()) __builtin_trap();
    out->bridge = *b;
    std::string url = *out->bridge->URL();  // socks5h://user:pass@127.0.0.1:port
    size_t start = url.find("://") + 3, colon = url.find(':', start), at = url.find('@', colon);
    out->user = url.substr(start, colon - start);
    out->pass = url.substr(colon + 1, at - colon - 1);
    return out;
  }();
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Target& t = target();
  std::string bytes;
  if (data[0] & 1) {
    bytes += std::string("\x05\x01\x02", 3);
    bytes += '\x01';
    bytes += static_cast<char>(t.user.size());
    bytes += t.user;
    bytes += static_cast<char>(t.pass.size());
    bytes += t.pass;
  }
  bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(t.bridge->Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    char buf[512];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  close(fd);
  return 0;
}
