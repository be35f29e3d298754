#include "backend/grpcplugin/yamux_session.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace grpcplugin::yamux {

namespace {

// Frames queued for the host: past the first bound no more server bytes
// are read (they resume below half of it), past the second no more host
// input either (a host that sends pings but never reads gets no further).
constexpr size_t kOutHigh = 1u << 20;
constexpr size_t kOutPause = 2u << 20;
// Reads of one session's host connection per turn, so that one busy host
// cannot keep the others waiting.
constexpr int kHostReadsPerTurn = 4;
// How long a closing session lets the servers' last bytes (say, the answer
// to the call that stopped the plugin) reach the host before streams are
// cut; the close goes on at once when every server connection has ended.
constexpr auto kCloseGrace = std::chrono::milliseconds(1000);
// How long an ending session waits for the host to take its last frames.
constexpr auto kFlushTime = std::chrono::milliseconds(1000);

bool setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;

}  // namespace

// One relayed stream: its connection to the gRPC server and both
// directions' flow-control state.
struct Session::Stream final : Watched {
  Stream(Session& owner, uint32_t streamID) : session(owner), id(streamID) {}
  ~Stream() override {
    if (fd >= 0) ::close(fd);
  }
  void OnEvents(uint32_t events) override { session.onStreamEvents(*this, events); }
  void Fail() noexcept override { session.Fail(); }

  Session& session;
  const uint32_t id;
  int fd = -1;
  RelayBuffer pending;                   // host bytes the server has not taken yet
  uint32_t recvWindow = kInitialWindow;  // credit the host still has
  uint32_t consumed = 0;                 // taken by the server, not yet credited back
  uint64_t sendWindow = kInitialWindow;  // credit this side has
  bool readable = false, writable = true;
  bool hungUp = false;      // the server's end is closed: read on to the end
  bool hostFin = false;     // the host half-closed
  bool shutWr = false;      // ...and the server has been told
  bool serverEof = false;   // the server closed; the host has been told
  bool waitingForOut = false;
};

Session::Session(Loop& loop, int fd) : loop_(loop), fd_(fd) {}

Session::~Session() {
  if (fd_ >= 0) ::close(fd_);
}

Session::Stream* Session::find(uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// ---- the host connection ----

void Session::OnEvents(uint32_t events) {
  if (state_ == State::Ended) return;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hostHungUp_ = true;
  if (events & kReadEvents) hostReadable_ = true;
  if (events & kWriteEvents) {
    hostWritable_ = true;
    if (!out_.empty()) loop_.QueueFlush(this);
  }
  readHost();
}

bool Session::roomToRead() {
  if (out_.size() >= kOutPause || backlog_ >= loop_.limits().sessionBacklogBytes) {
    pausedForRoom_ = true;
    return false;
  }
  if (loop_.backlog >= loop_.limits().totalBacklogBytes) {
    loop_.WaitForBacklogRoom(this);
    return false;
  }
  return true;
}

void Session::readHost() {
  for (int turn = 0; state_ == State::Serving && hostReadable_; turn++) {
    if (!roomToRead()) return;
    if (turn == kHostReadsPerTurn) {
      loop_.QueueResume(this);
      return;
    }
    char* buf = loop_.hostScratch();
    const size_t room = Loop::kHostScratch - carryLen_;
    memcpy(buf, carry_, carryLen_);
    ssize_t r = ::read(fd_, buf + carryLen_, room);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      hostReadable_ = false;
      return;
    }
    if (r == 0) {  // the host is done sending: what is queued still goes out
      startDraining();
      return;
    }
    if (r < 0) {
      end();
      return;
    }
    // A short read took everything there was; the next bytes (or the end,
    // once the host hung up) come with a new event.
    if (static_cast<size_t>(r) < room && !hostHungUp_) hostReadable_ = false;
    const size_t total = carryLen_ + static_cast<size_t>(r);
    carryLen_ = 0;
    const size_t used = parse(buf, total);
    if (state_ != State::Serving) return;
    carryLen_ = total - used;  // less than a header
    memcpy(carry_, buf + used, carryLen_);
  }
}

size_t Session::parse(const char* p, size_t n) {
  size_t pos = 0;
  while (state_ == State::Serving) {
    if (inPayload_) {
      const size_t take = std::min<size_t>(payloadLeft_, n - pos);
      if (take > 0) deliver(payloadStream_, p + pos, take);
      pos += take;
      payloadLeft_ -= static_cast<uint32_t>(take);
      if (payloadLeft_ > 0) break;
      inPayload_ = false;
      applyFlags(payloadStream_, payloadFlags_);
      continue;
    }
    if (n - pos < kHeaderSize) break;
    auto decoded = DecodeHeader(std::string_view(p + pos, kHeaderSize), kInitialWindow);
    if (std::holds_alternative<FrameError>(decoded)) {
      protocolError();
      break;
    }
    pos += kHeaderSize;
    handleHeader(std::get<FrameHeader>(decoded));
  }
  return pos;
}

void Session::handleHeader(const FrameHeader& h) {
  switch (h.type) {
    case FrameType::Ping:
      if (h.has(kSYN)) queue({FrameType::Ping, kACK, 0, h.length});
      return;
    case FrameType::GoAway:
      peerWentAway_ = true;
      return;
    case FrameType::Data:
    case FrameType::WindowUpdate: break;
  }
  Stream* s = nullptr;
  if (h.has(kSYN)) {
    bool broken = false;
    s = openStream(h, broken);
    if (broken) return protocolError();
  } else {
    // A late frame of a stream that is already gone is dropped.
    s = find(h.streamID);
  }
  if (h.type == FrameType::WindowUpdate) {
    if (s) {
      s->sendWindow += h.length;
      if (s->sendWindow > std::numeric_limits<uint32_t>::max()) return protocolError();
    }
    applyFlags(s ? h.streamID : 0, h.flags);
    if (Stream* still = s ? find(h.streamID) : nullptr) relayFromServer(*still);
    return;
  }
  if (s && h.length > s->recvWindow) return protocolError();
  if (h.length == 0) return applyFlags(s ? h.streamID : 0, h.flags);
  if (s) s->recvWindow -= h.length;
  inPayload_ = true;
  payloadStream_ = s ? h.streamID : 0;
  payloadLeft_ = h.length;
  payloadFlags_ = h.flags;
}

Session::Stream* Session::openStream(const FrameHeader& h, bool& protocolError) {
  // The host dials the session, so its streams have odd ids.
  if (h.streamID == 0 || h.streamID % 2 == 0 || streams_.count(h.streamID)) {
    protocolError = true;
    return nullptr;
  }
  const Limits& lim = loop_.limits();
  if (peerWentAway_ || goAwaySent_ || streams_.size() >= lim.maxStreamsPerSession || loop_.streams >= lim.maxStreams) {
    queue({FrameType::WindowUpdate, kRST, h.streamID, 0});
    return nullptr;
  }
  auto s = std::make_unique<Stream>(*this, h.streamID);
  s->fd = loop_.Dial();
  // No descriptor, no room in the epoll set: the host hears a reset.
  if (s->fd < 0 || !setNonBlocking(s->fd) || !loop_.Watch(s->fd, s.get())) {
    queue({FrameType::WindowUpdate, kRST, h.streamID, 0});
    return nullptr;
  }
  // The answer goes out before any data of the stream can.
  queue({FrameType::WindowUpdate, kACK, h.streamID, 0});
  Stream* raw = s.get();
  streams_.emplace(h.streamID, std::move(s));
  loop_.streams++;
  return raw;
}

void Session::applyFlags(uint32_t id, uint16_t flags) {
  Stream* s = id ? find(id) : nullptr;
  if (!s) return;
  if (flags & kFIN) {
    s->hostFin = true;
    flushToServer(*s);
    if (!find(id)) return;
  }
  if (flags & kRST) removeStream(*s, false);
}

// ---- host → server ----

void Session::deliver(uint32_t id, const char* p, size_t n) {
  Stream* s = id ? find(id) : nullptr;
  // Bytes after a half-close have nowhere to go.
  if (!s || s->hostFin) return;
  if (s->pending.empty() && s->writable) {
    ssize_t w = writeToServer(*s, p, n);
    if (w < 0) return removeStream(*s, true);
    credit(*s, static_cast<size_t>(w));
    p += w;
    n -= static_cast<size_t>(w);
  }
  if (n == 0) return;
  s->pending.Append(std::string_view(p, n));
  backlog_ += n;
  loop_.backlog += n;
}

// Bytes written (0 when the connection takes none now), or -1 when it is
// broken.
ssize_t Session::writeToServer(Stream& s, const char* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::send(s.fd, p + done, n - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      s.writable = false;
      break;
    }
    if (w < 0) return -1;
    done += static_cast<size_t>(w);
    if (done < n) {  // the socket buffer is full; it says when it has room
      s.writable = false;
      break;
    }
  }
  return static_cast<ssize_t>(done);
}

void Session::flushToServer(Stream& s) {
  if (!s.pending.empty() && s.writable) {
    ssize_t w = writeToServer(s, s.pending.data(), s.pending.size());
    if (w < 0) return removeStream(s, true);
    s.pending.Consume(static_cast<size_t>(w));
    credit(s, static_cast<size_t>(w));
    backlogFreed(static_cast<size_t>(w));
  }
  if (s.pending.empty() && s.hostFin && !s.shutWr) {
    ::shutdown(s.fd, SHUT_WR);
    s.shutWr = true;
    maybeFinish(s);
  }
}

void Session::credit(Stream& s, size_t n) {
  s.consumed += static_cast<uint32_t>(n);
  // Credit goes back in large steps; the host keeps at least half a window
  // meanwhile, so it never stalls waiting for it.
  if (s.consumed < kInitialWindow / 2) return;
  queue({FrameType::WindowUpdate, 0, s.id, s.consumed});
  s.recvWindow += s.consumed;
  s.consumed = 0;
}

void Session::backlogFreed(size_t n) {
  if (n == 0) return;
  backlog_ -= n;
  loop_.backlog -= n;
  if (pausedForRoom_) loop_.QueueResume(this);
}

// ---- server → host ----

void Session::relayFromServer(Stream& s) {
  while (s.readable && !s.serverEof && s.sendWindow > 0) {
    if (out_.size() >= kOutHigh) {
      if (!s.waitingForOut) {
        s.waitingForOut = true;
        waitingForOut_.push_back(s.id);
      }
      return;
    }
    const size_t want = std::min<uint64_t>(s.sendWindow, Loop::kServerScratch);
    char* buf = loop_.serverScratch();
    ssize_t r = ::read(s.fd, buf, want);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      s.readable = false;
      return;
    }
    if (r < 0) return removeStream(s, true);
    if (r == 0) {
      s.serverEof = true;
      queue({FrameType::Data, kFIN, s.id, 0});
      maybeFinish(s);
      checkClosing();
      return;
    }
    if (static_cast<size_t>(r) < want && !s.hungUp) s.readable = false;
    s.sendWindow -= static_cast<uint64_t>(r);
    queue({FrameType::Data, 0, s.id, static_cast<uint32_t>(r)}, std::string_view(buf, static_cast<size_t>(r)));
  }
}

void Session::onStreamEvents(Stream& s, uint32_t events) {
  if (state_ == State::Ended) return;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s.hungUp = true;
  if (events & kWriteEvents) s.writable = true;
  if (events & kReadEvents) s.readable = true;
  const uint32_t id = s.id;
  if (events & kWriteEvents) {
    flushToServer(s);
    if (!find(id)) return;
  }
  if (events & kReadEvents) relayFromServer(s);
}

void Session::maybeFinish(Stream& s) {
  if (s.serverEof && s.shutWr) removeStream(s, false);
}

void Session::removeStream(Stream& s, bool tellHost) {
  if (tellHost) queue({FrameType::WindowUpdate, kRST, s.id, 0});
  backlogFreed(s.pending.size());
  auto it = streams_.find(s.id);
  if (it == streams_.end()) return;
  std::unique_ptr<Stream> gone = std::move(it->second);
  streams_.erase(it);
  loop_.streams--;
  ::close(gone->fd);  // now: the server sees the end at once
  gone->fd = -1;
  gone->retired = true;
  loop_.Retire(std::move(gone));
  checkClosing();
}

// ---- frames for the host ----

void Session::queue(const FrameHeader& h, std::string_view payload) {
  if (state_ == State::Ended) return;
  out_.Append(EncodeHeader(h));
  out_.Append(payload);
  loop_.QueueFlush(this);
}

void Session::Flush() {
  flushQueued = false;
  if (state_ == State::Ended) return;
  while (!out_.empty() && hostWritable_) {
    ssize_t w = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      hostWritable_ = false;
      break;
    }
    if (w < 0) return end();  // the host is gone
    if (static_cast<size_t>(w) < out_.size()) hostWritable_ = false;
    out_.Consume(static_cast<size_t>(w));
  }
  if (state_ == State::Draining) {
    if (out_.empty()) end();
    return;
  }
  if (out_.size() < kOutHigh / 2) {
    // Streams that waited for room take turns in the order they waited.
    for (size_t n = waitingForOut_.size(); n > 0 && out_.size() < kOutHigh; n--) {
      uint32_t id = waitingForOut_.front();
      waitingForOut_.pop_front();
      if (Stream* s = find(id)) {
        s->waitingForOut = false;
        relayFromServer(*s);
      }
    }
    if (pausedForRoom_) loop_.QueueResume(this);
  }
}

void Session::Continue() {
  resumeQueued = false;
  pausedForRoom_ = false;
  readHost();
}

// ---- the end ----

void Session::goAway(GoAwayCode code) {
  if (goAwaySent_) return;
  goAwaySent_ = true;
  queue({FrameType::GoAway, 0, 0, static_cast<uint32_t>(code)});
}

void Session::protocolError() {
  goAway(GoAwayCode::ProtocolError);
  startDraining();
}

void Session::BeginClose() {
  if (state_ != State::Serving) return;
  state_ = State::Closing;
  goAway(GoAwayCode::Normal);
  deadline_ = loop_.now() + kCloseGrace;
  loop_.Timed(this);
  checkClosing();
}

void Session::checkClosing() {
  if (state_ != State::Closing) return;
  for (auto& [id, s] : streams_)
    if (!s->serverEof) return;
  startDraining();
}

void Session::startDraining() {
  if (state_ == State::Draining || state_ == State::Ended) return;
  state_ = State::Draining;
  while (!streams_.empty()) removeStream(*streams_.begin()->second, false);
  waitingForOut_.clear();
  deadline_ = loop_.now() + kFlushTime;
  loop_.Timed(this);
  if (out_.empty()) return end();
  loop_.QueueFlush(this);
}

void Session::OnDeadline() {
  if (state_ == State::Closing) return startDraining();
  if (state_ == State::Draining) end();
}

void Session::Fail() noexcept { end(); }

void Session::end() noexcept {
  if (state_ == State::Ended) return;
  state_ = State::Ended;
  for (auto& [id, s] : streams_) {
    s->retired = true;  // freed with the session, after the current events
    ::close(s->fd);
    s->fd = -1;
  }
  loop_.streams -= streams_.size();
  loop_.backlog -= backlog_;
  backlog_ = 0;
  ::close(fd_);
  fd_ = -1;
  retired = true;
  loop_.Ended(this);
}

}  // namespace grpcplugin::yamux
