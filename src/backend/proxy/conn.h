// Connections of the proxy path: a socket or a TLS session over one, with
// non-blocking primitives for the relay and deadline-bound blocking helpers
// for the handshakes.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/proxy/options.h"
#include "base/context.h"
#include "base/result.h"

namespace proxy {

using Clock = std::chrono::steady_clock;

// A file descriptor whose hang-up cancels the waits of a dial (the bridge
// stores the accepted client socket here: when the client goes away, so
// does the dial it asked for).
inline const base::ContextKey<int> kHangupFdKey{"proxy.hangupFd"};

// Deadline, cancellation and hang-up watch for the blocking steps of a dial.
class IOControl {
 public:
  IOControl(base::Context ctx, std::optional<Clock::time_point> deadline);
  // Waits until fd is ready for events (POLLIN/POLLOUT). Errors: "i/o
  // timeout" at the deadline, the context's error, "operation was
  // canceled" when the watched descriptor hangs up.
  base::Error Wait(int fd, short events) const;
  const base::Context& Ctx() const { return ctx_; }
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

 private:
  base::Context ctx_;
  std::optional<Clock::time_point> deadline_;
  int hangupFd_ = -1;
};

// Text marker of timeouts, so callers can phrase "<op>: i/o timeout".
const base::Error& ErrIOTimeout();

enum class IOStatus { Ok, WantRead, WantWrite, Eof, Failed };

struct IOResult {
  IOStatus status = IOStatus::Ok;
  size_t n = 0;
  base::Error err;  // set when Failed
  bool complete = false;  // err is a whole protocol error, not a socket error to prefix
  // A read that most likely took everything there was (a short read with
  // nothing buffered): the next attempt would only say "would block", so a
  // relay can go straight to waiting. Only a hint; waiting stays correct.
  bool drained = false;
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual int Fd() const = 0;
  // One non-blocking attempt each.
  virtual IOResult TryRead(char* buf, size_t len) = 0;
  virtual IOResult TryWrite(const char* buf, size_t len) = 0;
  // Best-effort orderly close (TLS close_notify); never blocks.
  virtual void Shutdown() {}
  // "host:port" of the peer as dialled.
  virtual const std::string& RemoteAddr() const = 0;
};

// A non-blocking socket it owns.
class FdConn : public Conn {
 public:
  FdConn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}
  ~FdConn() override;
  FdConn(const FdConn&) = delete;
  FdConn& operator=(const FdConn&) = delete;
  int Fd() const override { return fd_; }
  IOResult TryRead(char* buf, size_t len) override;
  IOResult TryWrite(const char* buf, size_t len) override;
  const std::string& RemoteAddr() const override { return remote_; }
  // Gives up ownership of the descriptor.
  int Release();

 private:
  int fd_;
  std::string remote_;
};

// A TLS client session over a socket.
class TLSConn : public Conn {
 public:
  // Takes over the socket; runs the handshake with ServerName verification.
  static base::Result<std::unique_ptr<TLSConn>> Handshake(std::unique_ptr<FdConn> tcp, SSL_CTX* ctx,
                                                          const std::string& serverName, const IOControl& io);
  ~TLSConn() override;
  int Fd() const override { return tcp_->Fd(); }
  IOResult TryRead(char* buf, size_t len) override;
  IOResult TryWrite(const char* buf, size_t len) override;
  void Shutdown() override;
  const std::string& RemoteAddr() const override { return tcp_->RemoteAddr(); }

 private:
  TLSConn(std::unique_ptr<FdConn> tcp, SSL* ssl) : tcp_(std::move(tcp)), ssl_(ssl) {}
  IOResult mapResult(int ok, size_t n);
  std::unique_ptr<FdConn> tcp_;
  SSL* ssl_;
  bool shutdown_ = false;
};

// Blocking helpers over the non-blocking primitives. ReadFull fails with
// "EOF" (nothing read) or "unexpected EOF" (part read); both prefix other
// failures with "read tcp <peer>: " / "write tcp <peer>: ".
base::Error ReadFull(Conn& c, char* buf, size_t len, const IOControl& io);
base::Error WriteAll(Conn& c, const char* buf, size_t len, const IOControl& io);

// Splits "host:port" ("[v6]:port" too). Errors name the address.
base::Error SplitHostPort(std::string_view address, std::string& host, uint16_t& port);

// Non-blocking TCP connection to address with TCP keep-alive (a negative
// period turns it off). Errors read "dial tcp <address>: ...".
base::Result<std::unique_ptr<FdConn>> DialTCP(std::string_view address, Duration keepAlive, const IOControl& io);

// Sets TCP keep-alive on a socket (period rounded up to whole seconds).
void SetKeepAlive(int fd, Duration period);

}  // namespace proxy
