// The one thread that serves every yamux session of the plugin's socket:
// an epoll loop that accepts host connections and relays each session's
// streams to and from the gRPC server. However many sessions and streams a
// host opens, they cost descriptors and bounded buffers, never threads, and
// a resource that runs out (descriptors, memory) costs the host a reset
// stream or a refused session, never the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/grpcplugin/yamux_frame.h"
#include "base/result.h"

namespace grpcplugin::yamux {

struct Limits {
  // Sessions served at once; one more is answered with an internal-error
  // go-away and closed.
  size_t maxSessions = 1024;
  // Streams of one session, and of all sessions together, served at once;
  // one more is reset.
  size_t maxStreamsPerSession = 256;
  size_t maxStreams = 32768;  // the listener lowers it to what descriptors allow
  // Host bytes waiting for a slow gRPC connection (the windows bound each
  // stream's share): past these a session, or every session, stops reading
  // from its host until the server has taken some.
  size_t sessionBacklogBytes = 4u << 20;
  size_t totalBacklogBytes = 256u << 20;
};

// Something the loop's epoll watches (edge-triggered), on the loop thread.
class Watched {
 public:
  virtual ~Watched() = default;
  virtual void OnEvents(uint32_t events) = 0;
  // Something in OnEvents threw (memory ran out): ends what it belongs to.
  virtual void Fail() noexcept = 0;
  bool retired = false;  // gone: events still queued for it are dropped
};

class Session;

class Loop {
 public:
  // Opens the connection one new stream is relayed to: a connected socket
  // descriptor, or -1 (the stream is then reset).
  using Dialer = std::function<int()>;

  // Starts the loop's thread, accepting host connections from listenFd
  // (not owned; -1: none, sessions come through Adopt). An error, never an
  // exception, when the thread or its descriptors cannot be had.
  static base::Result<std::unique_ptr<Loop>> Start(Dialer dial, int listenFd = -1, Limits limits = {});
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // From any thread: serves one host connection (takes ownership of fd).
  void Adopt(int fd);

  // From any thread but the loop's: stops accepting, tells every session
  // it ends (normal go-away), lets the servers' last bytes reach the hosts
  // for a moment and returns once every session is gone. Idempotent.
  void Close();

  // ---- for the sessions, on the loop thread ----
  const Limits& limits() const { return limits_; }
  int Dial() { return dial_(); }
  bool Watch(int fd, Watched* w);
  // Host bytes a session read go through this buffer (never kept there).
  char* hostScratch() { return hostScratch_.get(); }
  static constexpr size_t kHostScratch = 256 * 1024;
  // Server bytes on their way into a frame.
  char* serverScratch() { return serverScratch_.get(); }
  static constexpr size_t kServerScratch = 32 * 1024;
  std::chrono::steady_clock::time_point now() const { return now_; }

  size_t streams = 0;  // open streams of every session
  size_t backlog = 0;  // host bytes waiting for servers, every session

  // The session's queued frames go out once the current events are handled,
  // so frames made by many events share one write.
  void QueueFlush(Session* s);
  // The session has more to do (next turn, after other sessions had theirs).
  void QueueResume(Session* s);
  // The session waits until the total backlog has room again.
  void WaitForBacklogRoom(Session* s);
  // The session has a deadline (see Session::deadline).
  void Timed(Session* s);
  // The session is finished: its object is freed once the current events
  // are handled.
  void Ended(Session* s) noexcept;
  // The stream is finished, likewise.
  void Retire(std::unique_ptr<Watched> w) noexcept;

 private:
  Loop(Dialer dial, int listenFd, Limits limits);
  void run();
  void handleWake();
  void acceptAll();
  void addSession(int fd);
  void refuse(int fd, GoAwayCode code);
  int timeoutMs();
  void afterEvents();

  Dialer dial_;
  const int listenFd_;
  Limits limits_;
  int epfd_ = -1, wakeFd_ = -1, spareFd_ = -1;
  std::unique_ptr<char[]> hostScratch_, serverScratch_;
  std::thread thread_;
  std::chrono::steady_clock::time_point now_;

  std::mutex mu_;  // guards adopted_ and closeRequested_ (the other threads' way in)
  std::vector<int> adopted_;
  bool closeRequested_ = false;
  bool joined_ = false;

  // Loop thread only.
  bool closing_ = false;
  bool listening_ = false;
  std::chrono::steady_clock::time_point listenPausedUntil_{};
  std::list<std::unique_ptr<Session>> sessions_;
  size_t sessionCount_ = 0;
  std::vector<Session*> toFlush_, toResume_, waitingRoom_, timed_;
  std::vector<std::unique_ptr<Watched>> graveyard_;
  std::list<std::unique_ptr<Session>> endedSessions_;
};

}  // namespace grpcplugin::yamux
