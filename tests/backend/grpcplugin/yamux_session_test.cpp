// The server side of a yamux session, driven frame by frame from the host's
// end of a socket pair handed to the relay loop; every stream is relayed to
// a socket pair whose far end the test plays as the gRPC server.
#include "backend/grpcplugin/yamux_session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace yx = grpcplugin::yamux;

namespace {

// Waits on the host's side are bounded generously, only so that a broken
// session fails the test instead of hanging it.
constexpr int kWaitMs = 20000;

bool readFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) <= 0) return false;
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void writeAll(int fd, const std::string& s) {
  ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

struct Frame {
  yx::FrameHeader h;
  std::string payload;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    host_ = sv[0];
    auto loop = yx::Loop::Start([this] { return dial(); });
    ASSERT_TRUE(loop.ok()) << loop.error().Message();
    loop_ = std::move(*loop);
    loop_->Adopt(sv[1]);
  }
  void TearDown() override {
    if (loop_) loop_->Close();
    close(host_);
    for (int fd : servers_) close(fd);
  }

  int dial() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    std::lock_guard lock(mu_);
    servers_.push_back(sv[1]);
    dialed_.push_back(sv[1]);
    cv_.notify_all();
    return sv[0];
  }
  // The server end of the next relayed connection.
  int nextServer() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return !dialed_.empty(); });
    if (dialed_.empty()) return -1;
    int fd = dialed_.front();
    dialed_.pop_front();
    return fd;
  }

  void sendFrame(yx::FrameType t, uint16_t flags, uint32_t id, uint32_t len, const std::string& payload = "") {
    writeAll(host_, yx::EncodeHeader({t, flags, id, len}) + payload);
  }
  void sendData(uint32_t id, const std::string& payload, uint16_t flags = 0) {
    sendFrame(yx::FrameType::Data, flags, id, static_cast<uint32_t>(payload.size()), payload);
  }
  std::optional<Frame> readFrame() {
    char hdr[yx::kHeaderSize];
    if (!readFull(host_, hdr, sizeof hdr)) return std::nullopt;
    auto d = yx::DecodeHeader(std::string_view(hdr, sizeof hdr), 1u << 30);
    if (!std::holds_alternative<yx::FrameHeader>(d)) return std::nullopt;
    Frame f{std::get<yx::FrameHeader>(d), {}};
    if (f.h.type == yx::FrameType::Data) {
      f.payload.resize(f.h.length);
      if (!readFull(host_, f.payload.data(), f.payload.size())) return std::nullopt;
    }
    return f;
  }
  // Opens a stream and returns the server end it is relayed to.
  int open(uint32_t id) {
    sendFrame(yx::FrameType::WindowUpdate, yx::kSYN, id, 0);
    auto ack = readFrame();
    // Credit for bytes other streams' servers took may come first.
    while (ack && ack->h.type == yx::FrameType::WindowUpdate && ack->h.flags == 0 && ack->h.streamID != id)
      ack = readFrame();
    EXPECT_TRUE(ack && ack->h.type == yx::FrameType::WindowUpdate && ack->h.has(yx::kACK) && ack->h.streamID == id);
    return nextServer();
  }
  // Everything the plugin sends on one stream until `bytes` arrived.
  std::string readStreamData(uint32_t id, size_t bytes) {
    std::string got;
    while (got.size() < bytes) {
      auto f = readFrame();
      if (!f) break;
      if (f->h.type == yx::FrameType::Data && f->h.streamID == id) got += f->payload;
    }
    return got;
  }

  int host_ = -1;
  std::unique_ptr<yx::Loop> loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> dialed_;
  std::vector<int> servers_;
};

TEST_F(SessionTest, RelaysBothWaysAndAnswersPings) {
  int server = open(1);
  ASSERT_GE(server, 0);
  sendData(1, "hello");
  char buf[5];
  ASSERT_TRUE(readFull(server, buf, 5));
  EXPECT_EQ(std::string(buf, 5), "hello");
  writeAll(server, "world");
  EXPECT_EQ(readStreamData(1, 5), "world");

  sendFrame(yx::FrameType::Ping, yx::kSYN, 0, 0xabcdef01);
  auto pong = readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->h.type, yx::FrameType::Ping);
  EXPECT_TRUE(pong->h.has(yx::kACK));
  EXPECT_EQ(pong->h.length, 0xabcdef01u);

  // The host half-closes: the server sees the end; the server closes: the
  // host gets a FIN.
  sendData(1, "", yx::kFIN);
  EXPECT_FALSE(readFull(server, buf, 1));
  shutdown(server, SHUT_WR);
  auto fin = readFrame();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->h.type, yx::FrameType::Data);
  EXPECT_TRUE(fin->h.has(yx::kFIN));
  EXPECT_EQ(fin->h.streamID, 1u);
}

TEST_F(SessionTest, AStalledStreamDoesNotHoldUpOthers) {
  // Stream 1's server never reads; the host fills its whole window.
  int stalled = open(1);
  ASSERT_GE(stalled, 0);
  sendData(1, std::string(yx::kInitialWindow, 'x'));
  int server = open(3);
  ASSERT_GE(server, 0);
  // Stream 5's host side grants no more credit after a full window.
  int unread = open(5);
  ASSERT_GE(unread, 0);
  std::thread flood([&] { writeAll(unread, std::string(yx::kInitialWindow + 1, 'w')); });
  EXPECT_EQ(readStreamData(5, yx::kInitialWindow).size(), yx::kInitialWindow);
  // A frame for a stream that was never opened is dropped.
  sendData(9, "lost");
  sendData(3, "ping");
  char buf[4];
  ASSERT_TRUE(readFull(server, buf, 4));
  writeAll(server, "pong");
  EXPECT_EQ(readStreamData(3, 4), "pong");
  sendFrame(yx::FrameType::WindowUpdate, 0, 5, 1);
  EXPECT_EQ(readStreamData(5, 1), "w");
  flood.join();
}

TEST_F(SessionTest, SendsNoMoreThanTheWindowUntilCredited) {
  int server = open(1);
  ASSERT_GE(server, 0);
  std::thread writer([&] { writeAll(server, std::string(yx::kInitialWindow + 1000, 'y')); });
  EXPECT_EQ(readStreamData(1, yx::kInitialWindow).size(), yx::kInitialWindow);
  // Frames are sent in order: with the window used up, the answer to this
  // ping comes before any further data.
  sendFrame(yx::FrameType::Ping, yx::kSYN, 0, 7);
  auto next = readFrame();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->h.type, yx::FrameType::Ping);
  sendFrame(yx::FrameType::WindowUpdate, 0, 1, 1000);
  EXPECT_EQ(readStreamData(1, 1000).size(), 1000u);
  writer.join();
}

TEST_F(SessionTest, PeerGoAwayRefusesNewStreamsAndResetEndsOne) {
  int server = open(1);
  ASSERT_GE(server, 0);
  sendFrame(yx::FrameType::GoAway, 0, 0, 0);
  sendFrame(yx::FrameType::WindowUpdate, yx::kSYN, 3, 0);
  auto rst = readFrame();
  ASSERT_TRUE(rst);
  EXPECT_TRUE(rst->h.has(yx::kRST));
  EXPECT_EQ(rst->h.streamID, 3u);
  // The open stream still works, until the host resets it.
  sendData(1, "a");
  char c;
  ASSERT_TRUE(readFull(server, &c, 1));
  sendFrame(yx::FrameType::WindowUpdate, yx::kRST, 1, 0);
  EXPECT_FALSE(readFull(server, &c, 1));
}

// A host that sends pings but never reads their answers: after a bounded
// backlog of answers the plugin stops reading too (the host's writes
// block), and once the host reads, every ping is answered.
TEST_F(SessionTest, AHostThatDoesNotReadIsNotReadEither) {
  std::string pings;
  for (int i = 0; i < 4096; i++) pings += yx::EncodeHeader({yx::FrameType::Ping, yx::kSYN, 0, 1});
  constexpr size_t kFlood = 64u << 20;
  size_t sent = 0;
  while (sent < kFlood) {
    const size_t at = sent % pings.size();
    ssize_t w = send(host_, pings.data() + at, pings.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      sent += static_cast<size_t>(w);
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    pollfd p{host_, POLLOUT, 0};
    if (poll(&p, 1, 500) == 0) break;  // the plugin has stopped reading
  }
  EXPECT_LT(sent, kFlood);
  // The host completes its last frame (the plugin reads again once the
  // host reads) and takes every answer.
  const size_t rest = (yx::kHeaderSize - sent % yx::kHeaderSize) % yx::kHeaderSize;
  std::thread finish([&] { writeAll(host_, pings.substr(0, rest)); });
  size_t answers = 0;
  while (answers < (sent + rest) / yx::kHeaderSize) {
    auto f = readFrame();
    if (!f) break;
    if (f->h.type == yx::FrameType::Ping && f->h.has(yx::kACK)) answers++;
  }
  finish.join();
  EXPECT_EQ(answers, (sent + rest) / yx::kHeaderSize);
  int server = open(1);
  EXPECT_GE(server, 0);
}

TEST_F(SessionTest, CloseSaysGoAwayNormally) {
  loop_->Close();
  auto f = readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->h.type, yx::FrameType::GoAway);
  EXPECT_EQ(f->h.length, static_cast<uint32_t>(yx::GoAwayCode::Normal));
}

// Each broken input ends the session with a protocol-error go-away and the
// connection closed; the process carries on.
TEST(YamuxSessionHostile, ProtocolErrorsEndTheSession) {
  auto hdr = [](yx::FrameType t, uint16_t flags, uint32_t id, uint32_t len) {
    return yx::EncodeHeader({t, flags, id, len});
  };
  std::string badVersion = hdr(yx::FrameType::Ping, yx::kSYN, 0, 1);
  badVersion[0] = 1;
  std::string badType = hdr(yx::FrameType::Ping, yx::kSYN, 0, 1);
  badType[1] = 9;
  const std::string syn1 = hdr(yx::FrameType::WindowUpdate, yx::kSYN, 1, 0);
  const std::string cases[] = {
      badVersion,
      badType,
      hdr(yx::FrameType::Data, yx::kSYN, 1, 0x7fffffff),
      syn1 + hdr(yx::FrameType::WindowUpdate, 0, 1, 0xffffffff),
      hdr(yx::FrameType::WindowUpdate, yx::kSYN, 2, 0),
      hdr(yx::FrameType::WindowUpdate, yx::kSYN, 0, 0),
      syn1 + syn1,
      // Data beyond the granted window: two full windows without credit.
      syn1 + hdr(yx::FrameType::Data, 0, 1, yx::kInitialWindow) + std::string(yx::kInitialWindow, 'z') +
          hdr(yx::FrameType::Data, 0, 1, 1) + "z",
  };
  for (const auto& input : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::vector<int> relayed;
    std::mutex mu;
    auto loop = yx::Loop::Start([&] {
      int p[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) return -1;
      // A tiny buffer keeps relayed bytes from being credited back.
      int small = 4096;
      setsockopt(p[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      std::lock_guard lock(mu);
      relayed.push_back(p[1]);  // never read: the server is slow
      return p[0];
    });
    ASSERT_TRUE(loop.ok());
    (*loop)->Adopt(sv[1]);
    std::thread feeder([&] { send(sv[0], input.data(), input.size(), MSG_NOSIGNAL); });
    // Read everything until the plugin closes; the last frame is the go-away.
    std::string all;
    char buf[4096];
    while (true) {
      pollfd p{sv[0], POLLIN, 0};
      ASSERT_GT(poll(&p, 1, kWaitMs), 0);
      ssize_t r = read(sv[0], buf, sizeof buf);
      if (r <= 0) break;
      all.append(buf, static_cast<size_t>(r));
    }
    feeder.join();
    ASSERT_GE(all.size(), yx::kHeaderSize);
    auto last = yx::DecodeHeader(all.substr(all.size() - yx::kHeaderSize), 0);
    ASSERT_TRUE(std::holds_alternative<yx::FrameHeader>(last));
    EXPECT_EQ(std::get<yx::FrameHeader>(last).type, yx::FrameType::GoAway);
    EXPECT_EQ(std::get<yx::FrameHeader>(last).length, static_cast<uint32_t>(yx::GoAwayCode::ProtocolError));
    close(sv[0]);
    for (int fd : relayed) close(fd);
  }
}

}  // namespace
