// Pooled libcurl handles, shared across HTTP clients.
//
// A pooled handle is an easy handle with the multi handle that drives it;
// its open connections stay with that multi handle, so a handle taken from
// the pool reuses the connections it made before. (Sharing one connection
// cache between concurrently running multi handles stalled transfers
// under load in this libcurl version.)
//
// Clients whose connections carry nothing of their own share one pool per
// upstream origin and TLS client configuration: credentials travel in each
// request's headers, never in the connection, so thousands of data sources
// that reach the same upstream hold as many connections as they have
// requests in flight rather than some each. A client certificate or a
// proxy tunnel does belong to the connection (and a TLS session made with
// a client certificate would present it again when resumed): such a client
// keeps a pool of its own.
//
// Idle handles are bounded per pool and across the process, and a sweeper
// closes those idle for longer than the pool's idle timeout.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/httpclient/system_roots.h"

namespace httpclient {

// The TLS handshake in progress on a handle's connections, if any, and the
// server name its client hellos carry. Lives as long as the handle (its
// connections' TLS contexts point at it); touched only on the thread that
// runs the handle's transfer.
struct HandshakeWatch {
  std::optional<std::chrono::steady_clock::time_point> started;
  std::string serverName;  // empty: libcurl's choice (the URL's host name)
};

// Lets a cancellation callback wake a transfer's multi handle only while
// that transfer runs (the callback may fire on another thread at any time,
// and may outlive the handle: it holds the waker, not the handle).
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard<std::mutex> g(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void attach(CURLM* m) {
    std::lock_guard<std::mutex> g(mu);
    multi = m;
  }
  void detach() { attach(nullptr); }
};

// What a handle keeps between its transfers so that a steady stream of
// alike requests sets up little: the options of the last transfer (a
// transfer of another shape starts from libcurl's defaults again) and
// the header list sent last, reused while the header lines stay the same.
struct HandleState {
  // The shape of the options set by the last transfer; empty while the
  // handle holds libcurl's defaults.
  std::string shape;
  // The header list and the lines it was made of ('\0' after each line).
  curl_slist* headers = nullptr;
  std::string headerLines;
  // The waker of the handle's transfers.
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  // Scratch texts of the next transfer, kept for their capacity.
  std::string nextShape;
  std::string nextLines;
  HandleState() = default;
  HandleState(const HandleState&) = delete;
  HandleState& operator=(const HandleState&) = delete;
  ~HandleState() { curl_slist_free_all(headers); }
};

// An easy handle with the multi handle that drives it: the multi handle
// can be woken from another thread, so a cancelled call stops at once
// instead of at curl's next progress tick.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  HandshakeWatch* watch = nullptr;  // owned; freed after the multi handle
  HandleState* state = nullptr;     // owned; freed after the easy handle
};

struct PoolLimits {
  size_t maxIdle = 100;                 // idle handles kept by one pool
  std::chrono::seconds idleTimeout{90};  // an idle handle is closed after this
};

class ConnectionPool {
 public:
  explicit ConnectionPool(PoolLimits limits);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The most recently idle handle, or a new one; a Handle without easy
  // handle when none can be made (*sysErrno then holds errno, 0 if unknown).
  Handle Take(int* sysErrno);
  // Back into the pool, or closed when the pool or the process keeps
  // enough idle handles. The handle keeps its options (the next transfer
  // of the same shape overwrites every one it set); what pointed into the
  // transfer's own memory is cleared first.
  void Give(const Handle& h);
  // Closes the handles idle since before now - idle timeout.
  void CloseIdle(std::chrono::steady_clock::time_point now);
  size_t IdleCount();

  CURLSH* Share() const { return share_; }
  SystemRoots& Roots() { return roots_; }

 private:
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* user);
  static void unlock(CURL*, curl_lock_data d, void* user);

  struct idleHandle {
    Handle handle;
    std::chrono::steady_clock::time_point since;
  };
  const PoolLimits limits_;
  CURLSH* share_ = nullptr;  // DNS cache and TLS sessions of the pool's handles
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex idleMu_;
  std::vector<idleHandle> idle_;  // oldest first
  SystemRoots roots_;
};

// The pool that clients with this configuration key share for one origin
// (made on first use; it lives while a client holds it).
std::shared_ptr<ConnectionPool> SharedPool(const std::string& configKey, const std::string& origin,
                                           PoolLimits limits);
// A pool for one client alone (swept like the shared ones).
std::shared_ptr<ConnectionPool> PrivatePool(PoolLimits limits);

// Idle handles kept across all pools of the process: one for every 16
// descriptors of the limit (each holds two or three), at least 4, at most
// 512.
size_t ProcessIdleLimit();

}  // namespace httpclient
