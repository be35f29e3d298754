// The plugin's socket when the host multiplexes: every accepted connection
// is a yamux session, and every stream of it becomes one connection of the
// plugin's gRPC server.
//
// The gRPC server cannot take a byte stream that is not a socket, and
// adopting a socket descriptor (one socketpair per stream) works only for
// insecure servers; with automatic mutual TLS the server itself must do
// the handshake on each stream. So the gRPC server listens on a private
// socket (in a fresh 0700 directory next to the public socket) with its
// usual credentials, and each stream is relayed to a new connection of
// that socket: the same services, interceptors and TLS for both modes,
// with TLS naturally on top of the stream. One event-loop thread relays
// every session (yamux_loop.h).
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace grpcplugin {

namespace yamux {
class Loop;
}

// True for the texts a boolean environment variable accepts as true:
// "1", "t", "T", "TRUE", "true", "True".
bool MultiplexRequested(const std::string& value);

class MultiplexListener {
 public:
  // Binds the public socket at publicPath, prepares the private directory
  // for the gRPC server's socket and starts the relay's thread, which
  // accepts host connections from then on (a stream opened before the gRPC
  // server listens is reset).
  static base::Result<std::unique_ptr<MultiplexListener>> Listen(const std::string& publicPath);
  ~MultiplexListener();

  // Where the gRPC server listens (a "unix:" address).
  std::string ServerAddress() const { return "unix:" + serverPath_; }

  // Stops accepting, ends every session with a go-away, waits for them and
  // removes the private socket and its directory. Idempotent.
  void Close();

 private:
  MultiplexListener() = default;

  int listenFd_ = -1;
  std::string publicPath_, privateDir_, serverPath_;
  std::unique_ptr<yamux::Loop> loop_;
  bool closed_ = false;
};

}  // namespace grpcplugin
