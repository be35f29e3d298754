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
// with TLS naturally on top of the stream.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"

namespace grpcplugin {

namespace yamux {
class Session;
}

// True for the texts a boolean environment variable accepts as true:
// "1", "t", "T", "TRUE", "true", "True".
bool MultiplexRequested(const std::string& value);

class MultiplexListener {
 public:
  // Binds the public socket at publicPath and prepares the private
  // directory for the gRPC server's socket.
  static base::Result<std::unique_ptr<MultiplexListener>> Listen(const std::string& publicPath);
  ~MultiplexListener();

  // Where the gRPC server listens (a "unix:" address).
  std::string ServerAddress() const { return "unix:" + serverPath_; }

  // Accepts host connections from now on.
  void Start();

  // Stops accepting, ends every session with a go-away, waits for them and
  // removes the private socket and its directory. Idempotent.
  void Close();

 private:
  MultiplexListener() = default;
  void acceptLoop();
  void reapFinished();

  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  std::string publicPath_, privateDir_, serverPath_;
  std::thread acceptor_;
  bool closed_ = false;

  struct Running {
    std::shared_ptr<yamux::Session> session;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;  // guards sessions_ and stopping_
  std::list<Running> sessions_;
  bool stopping_ = false;
};

}  // namespace grpcplugin
