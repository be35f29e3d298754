// The server side of one yamux session: the host multiplexes many
// connections of the plugin's gRPC server over one accepted socket
// connection. Each stream the host opens is relayed, byte for byte, to a
// fresh connection of the gRPC server (see multiplex_listener.h for why).
//
// A session lives on the loop's thread (yamux_loop.h) and never blocks:
// every descriptor is non-blocking and edge-triggered. Host bytes go
// straight from the read buffer to the stream's server connection; only
// what that connection does not take at once waits, and never more than
// the window the host was granted. Server bytes are read only as far as the
// host's window for the stream allows and while the frames queued for the
// host stay below a bound; frames of many streams leave in one write.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "backend/grpcplugin/relay_buffer.h"
#include "backend/grpcplugin/yamux_frame.h"
#include "backend/grpcplugin/yamux_loop.h"

namespace grpcplugin::yamux {

class Session final : public Watched {
 public:
  // Takes ownership of fd, the accepted (non-blocking) connection, which
  // the caller has not registered yet (Register does).
  Session(Loop& loop, int fd);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool Register() { return loop_.Watch(fd_, this); }

  // The host connection's readiness.
  void OnEvents(uint32_t events) override;
  void Fail() noexcept override;

  // Writes the queued frames (called by the loop after a round of events).
  void Flush();
  // Goes on with work put off for fairness or for want of room.
  void Continue();
  // The plugin stops: go-away (normal), a moment for the servers' last
  // bytes, then the streams are cut and the connection closed.
  void BeginClose();
  // When the current phase of an ending session runs out.
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  void OnDeadline();

  // Loop bookkeeping.
  std::list<std::unique_ptr<Session>>::iterator self;
  bool flushQueued = false, resumeQueued = false, waitingRoom = false, timed = false;

 private:
  struct Stream;
  // Serving → (Closing: no more host input, servers finish) → Draining
  // (streams cut, queued frames leave) → Ended.
  enum class State { Serving, Closing, Draining, Ended };

  void readHost();
  bool roomToRead();
  size_t parse(const char* p, size_t n);
  void handleHeader(const FrameHeader& h);
  Stream* openStream(const FrameHeader& h, bool& protocolError);
  void applyFlags(uint32_t id, uint16_t flags);
  void deliver(uint32_t id, const char* p, size_t n);
  ssize_t writeToServer(Stream& s, const char* p, size_t n);
  void flushToServer(Stream& s);
  void credit(Stream& s, size_t n);
  void relayFromServer(Stream& s);
  void onStreamEvents(Stream& s, uint32_t events);
  void maybeFinish(Stream& s);
  void removeStream(Stream& s, bool tellHost);
  void backlogFreed(size_t n);
  Stream* find(uint32_t id);

  void queue(const FrameHeader& h, std::string_view payload = {});
  void goAway(GoAwayCode code);
  void protocolError();
  void checkClosing();
  void startDraining();
  void end() noexcept;

  Loop& loop_;
  int fd_;
  State state_ = State::Serving;
  bool hostReadable_ = false, hostWritable_ = true, hostHungUp_ = false;
  bool pausedForRoom_ = false;
  bool peerWentAway_ = false, goAwaySent_ = false;
  std::chrono::steady_clock::time_point deadline_{};

  // A header that arrived in part, and the data frame whose payload is
  // being passed on.
  char carry_[kHeaderSize];
  size_t carryLen_ = 0;
  bool inPayload_ = false;
  uint32_t payloadStream_ = 0;  // 0: the payload is dropped
  uint32_t payloadLeft_ = 0;
  uint16_t payloadFlags_ = 0;

  RelayBuffer out_;  // frames for the host
  std::unordered_map<uint32_t, std::unique_ptr<Stream>> streams_;
  std::deque<uint32_t> waitingForOut_;  // streams with server bytes, waiting for room in out_
  size_t backlog_ = 0;                  // host bytes waiting for this session's servers
};

}  // namespace grpcplugin::yamux
