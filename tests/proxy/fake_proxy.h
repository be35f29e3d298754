// A misbehaving proxy on 127.0.0.1: each accepted connection is handed to
// a behaviour function on its own thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace proxytest {

// Behaviours run concurrently, one worker thread per connection, so state captured by b needs its
// own locking. A behaviour must return soon after stop becomes true, since the destructor joins
// its thread; it must not close fd, which the worker does once it returns.
class FakeProxy {
 public:
  using Behaviour = std::function<void(int fd, const std::atomic<bool>& stop)>;
  explicit FakeProxy(Behaviour b) : behaviour_(std::move(b)) {
    fd_ = support::ListenLoopback(64, &port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stop_ even when nobody connects; a blocking accept
        // would hang the destructor's join.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, c] {
          behaviour_(c, stop_);
          ::close(c);
        });
      }
    });
  }
  // The accept thread is joined first, so no worker can be added while workers_ is walked.
  ~FakeProxy() {
    stop_ = true;
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& w : workers_) w.join();
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Reads whatever arrives within ms milliseconds.
  static std::string ReadSome(int fd, int ms = 500) {
    pollfd p{fd, POLLIN, 0};
    // One recv follows the wait, so at most 4096 bytes come back; timeout, end of stream and error
    // all give "".
    if (::poll(&p, 1, ms) <= 0) return "";
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  static void Send(int fd, const std::string& s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  static void WaitStop(const std::atomic<bool>& stop) {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  Behaviour behaviour_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;  // guards workers_
  std::vector<std::thread> workers_;
};

}  // namespace proxytest
