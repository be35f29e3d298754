#include "backend/grpcplugin/yamux_session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <vector>

namespace grpcplugin::yamux {

namespace {

// Largest payload of one data frame this side sends: small enough that
// streams sharing the connection take turns.
constexpr size_t kMaxSendChunk = 16 * 1024;
// Queued control frames (pings, window updates) beyond this end the session.
constexpr size_t kMaxQueuedBytes = 16u << 20;
// Relayed data waits for the writer beyond this, whatever window the host
// grants.
constexpr size_t kMaxQueuedData = 8u << 20;
// How long teardown waits for the host to take the last frames.
constexpr int kFlushSeconds = 1;
// How long a requested close lets the server's last bytes (say, the answer
// to the call that stopped the plugin) reach the host before streams are cut.
// Only an upper bound: the close goes on once every relay from the server
// has ended, which is at once when the server has stopped.
constexpr auto kCloseGrace = std::chrono::milliseconds(1000);

bool readFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data.remove_prefix(static_cast<size_t>(r));
  }
  return true;
}

}  // namespace

// One relayed stream. Host → server bytes wait in `in` (never more than
// the receive window the host was granted) until this stream's own thread
// writes them out, so a stream whose server side is slow never holds up
// the session's reader; server → host bytes are read only as far as the
// host's window allows.
struct Session::Stream {
  Stream(uint32_t streamID, int conn) : id(streamID), fd(conn) {}
  ~Stream() { ::close(fd); }

  const uint32_t id;
  const int fd;  // connection to the gRPC server
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> in;
  uint32_t recvWindow = kInitialWindow;  // credit the host still has
  uint32_t consumed = 0;                 // written out, not yet credited back
  uint64_t sendWindow = kInitialWindow;  // credit this side has
  bool inFin = false;
  bool reset = false;
  int threadsLeft = 2;
};

Session::Session(int fd, Dialer dial) : fd_(fd), dial_(std::move(dial)) {}

Session::~Session() {
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) ::close(fd_);
}

void Session::Run() {
  writer_ = std::thread([this] { writeLoop(); });
  char hdr[kHeaderSize];
  while (readFull(fd_, hdr, sizeof hdr)) {
    auto decoded = DecodeHeader(std::string_view(hdr, sizeof hdr), kInitialWindow);
    if (std::holds_alternative<FrameError>(decoded)) {
      goAway(GoAwayCode::ProtocolError);
      break;
    }
    const FrameHeader& h = std::get<FrameHeader>(decoded);
    Outcome outcome = Outcome::Ok;
    switch (h.type) {
      case FrameType::Data:
      case FrameType::WindowUpdate: outcome = handleStreamFrame(h); break;
      case FrameType::Ping:
        if (h.has(kSYN)) send({FrameType::Ping, kACK, 0, h.length});
        break;
      case FrameType::GoAway: {
        std::lock_guard lock(mu_);
        peerWentAway_ = true;
        break;
      }
    }
    if (outcome == Outcome::ProtocolError) goAway(GoAwayCode::ProtocolError);
    if (outcome != Outcome::Ok) break;
    std::lock_guard lock(mu_);
    if (closing_) break;
  }

  // Teardown: every stream is aborted, its threads end, then the writer
  // flushes what is queued (bounded by a send timeout) and stops.
  std::vector<std::shared_ptr<Stream>> open;
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    if (closeRequested_) threadsDone_.wait_for(lock, kCloseGrace, [&] { return relaysFromServer_ == 0; });
    for (auto& [id, s] : streams_) open.push_back(s);
  }
  {
    std::lock_guard lock(wmu_);
    draining_ = true;
  }
  roomCv_.notify_all();
  for (auto& s : open) resetStream(s, false);
  open.clear();
  {
    std::unique_lock lock(mu_);
    threadsDone_.wait(lock, [&] { return liveThreads_ == 0; });
  }
  {
    std::unique_lock lock(wmu_);
    writerStop_ = true;
    wcv_.notify_all();
    // A host that stopped reading would hold the writer forever.
    if (!wcv_.wait_for(lock, std::chrono::seconds(kFlushSeconds), [&] { return writerDone_; }))
      ::shutdown(fd_, SHUT_RDWR);
  }
  writer_.join();
  std::lock_guard lock(mu_);
  ::shutdown(fd_, SHUT_RDWR);
  finished_ = true;
}

void Session::Close() {
  std::lock_guard lock(mu_);
  if (finished_ || closing_) return;
  closing_ = true;
  closeRequested_ = true;
  if (!goAwaySent_) {
    goAwaySent_ = true;
    send({FrameType::GoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::Normal)});
  }
  // Wakes the reader; the writer still delivers the go-away.
  ::shutdown(fd_, SHUT_RD);
}

void Session::goAway(GoAwayCode code) {
  std::lock_guard lock(mu_);
  if (goAwaySent_) return;
  goAwaySent_ = true;
  send({FrameType::GoAway, 0, 0, static_cast<uint32_t>(code)});
}

Session::Outcome Session::handleStreamFrame(const FrameHeader& h) {
  std::string payload;
  if (h.type == FrameType::Data && h.length > 0) {
    payload.resize(h.length);
    if (!readFull(fd_, payload.data(), payload.size())) return Outcome::ConnectionLost;
  }
  std::shared_ptr<Stream> s;
  if (h.has(kSYN)) {
    Outcome outcome = Outcome::Ok;
    s = openStream(h, outcome);
    if (!s) return outcome;
  } else {
    std::lock_guard lock(mu_);
    auto it = streams_.find(h.streamID);
    // A late frame of a stream that is already gone is dropped.
    if (it == streams_.end()) return Outcome::Ok;
    s = it->second;
  }

  {
    std::lock_guard lock(s->mu);
    if (h.type == FrameType::WindowUpdate) {
      s->sendWindow += h.length;
      if (s->sendWindow > std::numeric_limits<uint32_t>::max()) return Outcome::ProtocolError;
    }
    if (!payload.empty()) {
      if (payload.size() > s->recvWindow) return Outcome::ProtocolError;
      s->recvWindow -= static_cast<uint32_t>(payload.size());
      // Bytes after a half-close or a reset have nowhere to go.
      if (!s->inFin && !s->reset) s->in.push_back(std::move(payload));
    }
    if (h.has(kFIN)) s->inFin = true;
  }
  s->cv.notify_all();
  if (h.has(kRST)) resetStream(s, false);
  return Outcome::Ok;
}

std::shared_ptr<Session::Stream> Session::openStream(const FrameHeader& h, Outcome& outcome) {
  // The host dials the session, so its streams have odd ids.
  if (h.streamID == 0 || h.streamID % 2 == 0) {
    outcome = Outcome::ProtocolError;
    return nullptr;
  }
  {
    std::lock_guard lock(mu_);
    if (streams_.count(h.streamID)) {
      outcome = Outcome::ProtocolError;
      return nullptr;
    }
    if (closing_ || peerWentAway_ || goAwaySent_ || streams_.size() >= kMaxStreams) {
      send({FrameType::WindowUpdate, kRST, h.streamID, 0});
      return nullptr;
    }
  }
  int conn = dial_();
  if (conn < 0) {
    send({FrameType::WindowUpdate, kRST, h.streamID, 0});
    return nullptr;
  }
  auto s = std::make_shared<Stream>(h.streamID, conn);
  {
    std::lock_guard lock(mu_);
    streams_[h.streamID] = s;
    // The answer goes out before any data of the stream can.
    send({FrameType::WindowUpdate, kACK, h.streamID, 0});
  }
  startThread(s, [this](const std::shared_ptr<Stream>& st) { toServer(st); });
  {
    std::lock_guard lock(mu_);
    relaysFromServer_++;
  }
  startThread(s, [this](const std::shared_ptr<Stream>& st) {
    fromServer(st);
    std::lock_guard lock(mu_);
    if (--relaysFromServer_ == 0) threadsDone_.notify_all();
  });
  return s;
}

void Session::startThread(const std::shared_ptr<Stream>& s, std::function<void(const std::shared_ptr<Stream>&)> body) {
  {
    std::lock_guard lock(mu_);
    liveThreads_++;
  }
  std::thread([this, s, body = std::move(body)] {
    body(s);
    streamThreadDone(s);
  }).detach();
}

void Session::streamThreadDone(const std::shared_ptr<Stream>& s) {
  bool last;
  {
    std::lock_guard lock(s->mu);
    last = --s->threadsLeft == 0;
  }
  std::lock_guard lock(mu_);
  if (last) {
    auto it = streams_.find(s->id);
    if (it != streams_.end() && it->second == s) streams_.erase(it);
  }
  if (--liveThreads_ == 0) threadsDone_.notify_all();
}

void Session::resetStream(const std::shared_ptr<Stream>& s, bool tellPeer) {
  {
    std::lock_guard lock(s->mu);
    if (s->reset) return;
    s->reset = true;
    s->in.clear();
    ::shutdown(s->fd, SHUT_RDWR);
  }
  s->cv.notify_all();
  if (tellPeer) send({FrameType::WindowUpdate, kRST, s->id, 0});
}

void Session::toServer(const std::shared_ptr<Stream>& s) {
  while (true) {
    std::string chunk;
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return !s->in.empty() || s->inFin || s->reset; });
      if (s->reset) return;
      if (s->in.empty()) {  // the host half-closed and everything is delivered
        ::shutdown(s->fd, SHUT_WR);
        return;
      }
      chunk = std::move(s->in.front());
      s->in.pop_front();
    }
    if (!sendAll(s->fd, chunk)) {
      resetStream(s, true);
      return;
    }
    uint32_t credit = 0;
    {
      std::lock_guard lock(s->mu);
      s->consumed += static_cast<uint32_t>(chunk.size());
      // Credit goes back in large steps; the host keeps at least half a
      // window meanwhile, so it never stalls waiting for it.
      if (s->consumed >= kInitialWindow / 2) {
        credit = s->consumed;
        s->consumed = 0;
        s->recvWindow += credit;
      }
    }
    if (credit > 0) send({FrameType::WindowUpdate, 0, s->id, credit});
  }
}

void Session::fromServer(const std::shared_ptr<Stream>& s) {
  std::vector<char> buf(kMaxSendChunk);
  while (true) {
    size_t want;
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->sendWindow > 0 || s->reset; });
      if (s->reset) return;
      want = std::min<uint64_t>(s->sendWindow, buf.size());
    }
    ssize_t r;
    do {
      r = ::read(s->fd, buf.data(), want);
    } while (r < 0 && errno == EINTR);
    std::unique_lock lock(s->mu);
    if (s->reset) return;
    if (r <= 0) {
      lock.unlock();
      if (r == 0) {
        send({FrameType::Data, kFIN, s->id, 0}, {}, false);
      } else {
        resetStream(s, true);
      }
      return;
    }
    s->sendWindow -= static_cast<uint64_t>(r);
    lock.unlock();
    send({FrameType::Data, 0, s->id, static_cast<uint32_t>(r)}, std::string_view(buf.data(), static_cast<size_t>(r)),
         false);
  }
}

void Session::send(FrameHeader h, std::string_view payload, bool control) {
  std::string frame = EncodeHeader(h);
  frame.append(payload);
  bool overflow = false;
  {
    std::unique_lock lock(wmu_);
    if (writeFailed_ || writerStop_) return;
    if (control && outBytes_ > kMaxQueuedBytes) {
      overflow = true;
    } else {
      if (!control) {
        roomCv_.wait(lock, [&] { return outBytes_ < kMaxQueuedData || draining_ || writeFailed_; });
        if (writeFailed_) return;
      }
      outBytes_ += frame.size();
      outQueue_.push_back(std::move(frame));
    }
  }
  if (overflow) {
    ::shutdown(fd_, SHUT_RDWR);
    return;
  }
  wcv_.notify_all();
}

void Session::writeLoop() {
  while (true) {
    std::deque<std::string> batch;
    {
      std::unique_lock lock(wmu_);
      wcv_.wait(lock, [&] { return !outQueue_.empty() || writerStop_; });
      if (outQueue_.empty()) {
        writerDone_ = true;
        wcv_.notify_all();
        return;
      }
      batch.swap(outQueue_);
    }
    std::string joined;
    for (auto& f : batch) joined += f;
    bool ok = sendAll(fd_, joined);
    std::lock_guard lock(wmu_);
    outBytes_ -= joined.size();
    roomCv_.notify_all();
    if (!ok) {
      // The host is gone: the reader sees the end and tears down.
      writeFailed_ = true;
      writerDone_ = true;
      outQueue_.clear();
      outBytes_ = 0;
      ::shutdown(fd_, SHUT_RDWR);
      wcv_.notify_all();
      return;
    }
  }
}

}  // namespace grpcplugin::yamux
