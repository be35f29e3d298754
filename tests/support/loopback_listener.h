// A TCP listener on 127.0.0.1 for in-process test peers: it accepts on a
// thread of its own and hands each connection, with the peer's address, to
// a callback on a worker thread (or to none, for peers that stay silent).
// The destructor stops accepting, shuts every connection down, joins the
// workers and closes everything.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace support {

// Binds and listens on 127.0.0.1 with a port the kernel picks; returns the
// socket and stores its port.
inline int ListenLoopback(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

class LoopbackListener {
 public:
  // Called on a worker thread per connection; the listener closes the
  // connection after the destructor has joined the worker.
  using OnConnection = std::function<void(int conn, const std::string& peerIP)>;

  LoopbackListener(int backlog, OnConnection onConnection) : onConnection_(std::move(onConnection)) {
    fd_ = ListenLoopback(backlog, &port_);
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackListener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int Port() const { return port_; }
  size_t Accepted() const { return accepted_.load(); }

 private:
  void acceptLoop() {
    while (!stop_) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      ++accepted_;
      char ip[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      if (onConnection_) workers_.emplace_back([this, c, who = std::string(ip)] { onConnection_(c, who); });
    }
  }

  OnConnection onConnection_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::thread thread_;
  std::mutex mu_;  // guards conns_, workers_
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace support
