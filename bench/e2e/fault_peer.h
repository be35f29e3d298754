// Misbehaving HTTP upstreams on 127.0.0.1, run inside the driver so every
// fault is exact and repeatable: answers cut off by a reset in the middle of
// the body, answers stalled for seconds before or inside the body, and a
// rotation of several faults mixed with good answers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2ebench {

enum class PeerMode {
  ResetMidBody,  // a third of the declared body, then a TCP reset
  Stall,         // alternately: the head after the stall, or half the body, the stall, the rest
  Mixed,         // rotates: good, reset mid-body, 503 HTML page, truncated JSON, stalled body, closed unanswered
};

class FaultPeer {
 public:
  // body: the good answer (JSON); stall: how long a stalled answer waits.
  FaultPeer(PeerMode mode, std::string body, std::chrono::milliseconds stall);
  ~FaultPeer();  // stops accepting, cuts open connections, joins its threads
  FaultPeer(const FaultPeer&) = delete;
  FaultPeer& operator=(const FaultPeer&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint64_t Requests() const { return requests_; }

 private:
  void acceptLoop();
  // Serves one connection; true when it must end with a reset.
  bool serve(int fd);
  bool readRequestHead(int fd);
  bool sleepUnlessStopped(std::chrono::milliseconds d);

  PeerMode mode_;
  std::string body_;
  std::chrono::milliseconds stall_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> requests_{0};
  std::thread acceptor_;

  struct conn {
    int fd = -1;
    bool closed = false;  // fd closed by its thread (never shut down after that)
    std::thread thread;
  };
  std::mutex mu_;  // guards conns_ and wakes stalled answers on stop
  std::condition_variable stopped_;
  std::list<conn> conns_;
};

}  // namespace e2ebench
