// The server side of one yamux session: the host multiplexes many
// connections of the plugin's gRPC server over one accepted socket
// connection. Each stream the host opens is relayed, byte for byte, to a
// fresh connection of the gRPC server (see multiplex_listener.h for why).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "backend/grpcplugin/yamux_frame.h"

namespace grpcplugin::yamux {

class Session {
 public:
  // Opens the connection one new stream is relayed to: a connected socket
  // descriptor, or -1 (the stream is then reset).
  using Dialer = std::function<int()>;

  // Takes ownership of fd, the accepted connection.
  Session(int fd, Dialer dial);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the session until the host closes the connection, sends a frame
  // that breaks the protocol (answered with a protocol-error go-away) or
  // Close is called. Returns once every stream is torn down.
  void Run();

  // From any thread: tells the host the session ends (normal go-away) and
  // makes Run return.
  void Close();

  // Streams served at once; further opens are reset.
  static constexpr size_t kMaxStreams = 256;

 private:
  struct Stream;
  enum class Outcome { Ok, ProtocolError, ConnectionLost };

  Outcome handleStreamFrame(const FrameHeader& h);
  std::shared_ptr<Stream> openStream(const FrameHeader& h, Outcome& outcome);
  void toServer(const std::shared_ptr<Stream>& s);
  void fromServer(const std::shared_ptr<Stream>& s);
  void streamThreadDone(const std::shared_ptr<Stream>& s);
  void resetStream(const std::shared_ptr<Stream>& s, bool tellPeer);
  void startThread(const std::shared_ptr<Stream>& s, std::function<void(const std::shared_ptr<Stream>&)> body);

  // Queues a frame for the writer; control frames beyond a generous bound
  // (a peer that floods pings without reading) end the session.
  void send(FrameHeader h, std::string_view payload = {}, bool control = true);
  void writeLoop();
  void goAway(GoAwayCode code);

  int fd_;
  Dialer dial_;

  std::mutex mu_;  // guards the fields below; taken before any stream's lock
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  bool closing_ = false;
  bool closeRequested_ = false;
  bool peerWentAway_ = false;
  bool finished_ = false;
  bool goAwaySent_ = false;
  int liveThreads_ = 0;
  int relaysFromServer_ = 0;  // streams still relaying server → host
  std::condition_variable threadsDone_;

  std::mutex wmu_;  // guards the writer's queue
  std::condition_variable wcv_;     // work for the writer, or the writer done
  std::condition_variable roomCv_;  // the queue has room for relayed data again
  std::deque<std::string> outQueue_;
  size_t outBytes_ = 0;
  bool draining_ = false;  // teardown: relayed data no longer waits for room
  bool writerStop_ = false;
  bool writerDone_ = false;
  bool writeFailed_ = false;
  std::thread writer_;
};

}  // namespace grpcplugin::yamux
