// The loopback SOCKS5 bridge between the HTTP client and the secure proxy.
//
// The HTTP client speaks plain SOCKS5 (remote name resolution, so no DNS
// lookup of the target happens outside the proxy) to a listener on
// 127.0.0.1; for each connection the bridge reads the CONNECT target, runs
// the instrumented secure dial to the same target, answers with success or
// the mapped failure and then relays bytes both ways. The HTTP client keeps
// its own pooling, TLS to the target and HTTP/2 on top. Each bridge has its
// own random credentials so no other local process can use it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "backend/proxy/dialer.h"
#include "backend/proxy/options.h"
#include "base/context.h"
#include "base/result.h"

namespace proxy {

struct BridgeOptions {
  // The client's side of the SOCKS exchange (greeting, auth, request).
  std::chrono::milliseconds HandshakeTimeout{10000};
  // A relayed connection with no traffic either way for this long is closed.
  std::chrono::milliseconds IdleTimeout{std::chrono::minutes(10)};
  // Connections beyond this are refused at once.
  size_t MaxConnections = 1024;
  size_t BufferSize = 64 * 1024;  // per direction and connection
};

class Bridge {
 public:
  // A bridge in front of dialer, listening on 127.0.0.1 (ephemeral port).
  static base::Result<std::shared_ptr<Bridge>> Start(std::shared_ptr<const ContextDialer> dialer,
                                                     BridgeOptions options = {});
  // The bridge for these proxy options, shared while someone holds it:
  // equal options (OptionsKey) get the same bridge. Dialer construction
  // errors are returned as they are.
  static base::Result<std::shared_ptr<Bridge>> Shared(const Options& opts);

  // Stops accepting, ends every dial and relay, joins its threads.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // "socks5h://<user>:<password>@127.0.0.1:<port>" for the HTTP client's
  // proxy option. The credentials are secret: never log this text.
  base::Result<std::string> URL() const;
  uint16_t Port() const { return port_; }

  // The dial error behind the refused client connection from this local
  // port (the HTTP client's side of the loopback connection), taken once;
  // nil when none is known. The error carries the "downstream" source.
  base::Error TakeDialError(uint16_t clientPort);

  struct Stats {
    uint64_t accepted = 0;
    uint64_t authFailures = 0;
    uint64_t dialFailures = 0;
    uint64_t relayed = 0;  // connections that reached the relay phase
    size_t active = 0;
  };
  Stats GetStats() const;

 private:
  Bridge(std::shared_ptr<const ContextDialer> dialer, BridgeOptions options);
  base::Error listen();
  void acceptLoop();
  void serve(int fd, uint16_t peerPort);
  bool clientHandshake(Conn& client, std::string& target, uint8_t& failReply);
  void relay(Conn& client, Conn& upstream);
  void recordDialError(uint16_t port, base::Error err);
  void reapFinished();

  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  std::shared_ptr<const ContextDialer> dialer_;
  BridgeOptions options_;
  std::string user_, password_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  uint16_t port_ = 0;
  base::Context root_;
  std::function<void()> cancelRoot_;
  std::thread acceptThread_;

  std::mutex workersMu_;  // guards workers_
  std::list<Worker> workers_;

  std::mutex errorsMu_;  // guards dialErrors_, errorOrder_
  std::map<uint16_t, base::Error> dialErrors_;
  std::deque<uint16_t> errorOrder_;

  std::atomic<uint64_t> accepted_{0}, authFailures_{0}, dialFailures_{0}, relayed_{0};
  std::atomic<size_t> active_{0};
};

}  // namespace proxy
