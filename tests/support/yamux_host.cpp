/*
 * Speaks the host side of yamux over a Unix socket and carries one raw HTTP/2 gRPC call on each
 * stream. Call opens its streams and sends the same request bytes on all of them, then takes
 * frames from Next and hands each payload to the Http2Answer kept for that stream id; what that
 * parser returns goes back on the same stream. Next is the sole reader of the socket and keeps
 * unparsed bytes in in_ between calls, so one thread can drive a whole batch under a single
 * deadline.
 */
#include "support/yamux_host.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace support {

namespace {

// Version, type, two flag bytes, four id bytes and four length bytes.
constexpr size_t kHeader = 12;

void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

uint32_t getU32(const char* p) {
  // Unsigned bytes matter where char is signed: 0xff would otherwise sign-extend over the higher
  // bits.
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// One HTTP/2 frame: 24-bit length, type, flags, stream id.
std::string h2Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>((payload.size() >> 16) & 0xff));
  f.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
  f.push_back(static_cast<char>(payload.size() & 0xff));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  putU32(f, stream);
  return f + payload;
}

// An HPACK string literal (no Huffman coding; every text here is short).
std::string hpackString(const std::string& s) { return std::string(1, static_cast<char>(s.size())) + s; }

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at zero because poll takes a negative timeout as waiting without limit.
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::unique_ptr<YamuxHost> YamuxHost::Connect(const std::string& socketPath) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path exactly is refused too, which keeps the terminating zero that
  // addr{} put there.
  if (socketPath.size() >= sizeof addr.sun_path) {
    close(fd);
    return nullptr;
  }
  memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return nullptr;
  }
  // From here the object owns fd and its destructor closes it.
  return std::make_unique<YamuxHost>(fd);
}

YamuxHost::~YamuxHost() {
  if (fd_ >= 0) close(fd_);
}

// length is separate from payload because only data frames use it as a byte count; in a window
// update it is a delta, in a ping an opaque value, in a go-away a code.
bool YamuxHost::Send(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, std::string_view payload) {
  std::string frame;
  frame.push_back(0);
  frame.push_back(static_cast<char>(type));
  frame.push_back(static_cast<char>(flags >> 8));
  frame.push_back(static_cast<char>(flags & 0xff));
  putU32(frame, id);
  putU32(frame, length);
  frame.append(payload);
  std::string_view rest = frame;
  while (!rest.empty()) {
    ssize_t w = send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

uint32_t YamuxHost::Open() {
  uint32_t id = nextId_;
  // Steps of two from 1 keep the ids odd, the client's half of the id space.
  nextId_ += 2;
  // A delta of 0 opens the stream without data and leaves its initial window as it is.
  Send(yamux::kWindowUpdate, yamux::kSYN, id, 0);
  return id;
}

std::optional<YamuxFrame> YamuxHost::Next(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    // Buffered bytes are tried before the socket, since one read may bring several frames.
    if (in_.size() >= kHeader) {
      YamuxFrame f;
      f.type = static_cast<uint8_t>(in_[1]);
      f.flags = static_cast<uint16_t>((static_cast<unsigned char>(in_[2]) << 8) | static_cast<unsigned char>(in_[3]));
      f.id = getU32(in_.data() + 4);
      f.length = getU32(in_.data() + 8);
      // With length 5 a data frame takes 17 bytes, but a ping just 12; waiting for 5 more would
      // stall on bytes that never come.
      size_t size = kHeader + (f.type == yamux::kData ? f.length : 0);
      if (in_.size() >= size) {
        f.payload = in_.substr(kHeader, size - kHeader);
        in_.erase(0, size);
        return f;
      }
    }
    if (closed_) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A timeout leaves a partial frame in in_ for the next call and closed_ false, which tells it
    // apart from a lost connection.
    if (poll(&p, 1, remainingMs(deadline)) <= 0) return std::nullopt;
    char buf[65536];
    ssize_t r = read(fd_, buf, sizeof buf);
    if (r <= 0) {
      closed_ = true;
      continue;
    }
    in_.append(buf, static_cast<size_t>(r));
  }
}

StreamCalls YamuxHost::Call(int n, const std::string& path, const std::string& expectMessage, int timeoutMs) {
  struct Pending {
    Http2Answer answer;
    bool done = false;
  };
  StreamCalls calls;
  std::map<uint32_t, Pending> streams;
  const std::string request = Http2GrpcCall(path);
  for (int i = 0; i < n; i++) {
    uint32_t id = Open();
    // Registered before any frame is read, as frames for unknown ids are dropped below.
    streams[id];
    Send(yamux::kData, 0, id, static_cast<uint32_t>(request.size()), request);
  }
  int open = n;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (open > 0) {
    auto f = Next(remainingMs(deadline));
    if (!f) break;
    if (f->type == yamux::kPing) {
      // The reply echoes the ping's value; a ping without SYN is itself a reply and gets none.
      if (f->flags & yamux::kSYN) Send(yamux::kPing, yamux::kACK, 0, f->length);
      continue;
    }
    if (f->type == yamux::kGoAway) {
      calls.goAway = f->length;
      // Reading goes on, as streams already open may still finish.
      continue;
    }
    auto it = streams.find(f->id);
    // A finished stream is skipped so that a FIN after its HTTP/2 end does not lower open twice.
    if (it == streams.end() || it->second.done) continue;
    Pending& s = it->second;
    if (f->flags & yamux::kACK) calls.acked++;
    if (f->type == yamux::kData && !f->payload.empty()) {
      std::string reply = s.answer.Add(f->payload);
      if (!reply.empty()) Send(yamux::kData, 0, f->id, static_cast<uint32_t>(reply.size()), reply);
    }
    bool ended = s.answer.ended() || (f->flags & (yamux::kRST | yamux::kFIN));
    if (f->flags & yamux::kRST) calls.reset++;
    if (ended) {
      s.done = true;
      open--;
      // A stream cut off by FIN or RST before its HTTP/2 end counts as finished but not as
      // answered.
      if (s.answer.ended() && s.answer.message() == expectMessage) calls.answered++;
    }
  }
  calls.closed = closed_;
  return calls;
}

StreamCalls YamuxHost::OpenIdle(int n, int timeoutMs) {
  StreamCalls calls;
  for (int i = 0; i < n; i++) Open();
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Every open is expected to bring one ACK or RST; the deadline ends the wait for those that do
  // not.
  while (calls.acked + calls.reset < n) {
    auto f = Next(remainingMs(deadline));
    if (!f) break;
    if (f->type == yamux::kGoAway) calls.goAway = f->length;
    if (f->type == yamux::kPing && (f->flags & yamux::kSYN)) Send(yamux::kPing, yamux::kACK, 0, f->length);
    if (f->type != yamux::kWindowUpdate) continue;
    if (f->flags & yamux::kACK) calls.acked++;
    if (f->flags & yamux::kRST) calls.reset++;
  }
  calls.closed = closed_;
  return calls;
}

std::string Http2GrpcCall(const std::string& path) {
  std::string headers;
  headers += '\x83';                            // :method POST (static table 3)
  headers += '\x86';                            // :scheme http (static table 6)
  headers += '\x04' + hpackString(path);        // :path, literal value
  headers += '\x01' + hpackString("localhost");  // :authority, literal value
  // A zero byte announces a literal with a new name, so name and value both follow as strings.
  headers += '\x00' + hpackString("content-type") + hpackString("application/grpc");
  headers += '\x00' + hpackString("te") + hpackString("trailers");
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2Frame(4, 0, 0, "") +
         h2Frame(1, 0x4, 1, headers) +                   // END_HEADERS
         h2Frame(0, 0x1, 1, std::string(5, '\0'));        // an empty message, END_STREAM
}

// Bytes may be split anywhere: an incomplete frame stays in buf_ until a later call completes it.
std::string Http2Answer::Add(std::string_view bytes) {
  buf_.append(bytes);
  std::string reply;
  while (buf_.size() >= 9) {
    auto b = reinterpret_cast<const unsigned char*>(buf_.data());
    size_t len = (size_t{b[0]} << 16) | (size_t{b[1]} << 8) | b[2];
    if (buf_.size() < 9 + len) break;
    uint8_t type = b[3], flags = b[4];
    uint32_t stream = getU32(buf_.data() + 5) & 0x7fffffffu;
    std::string payload = buf_.substr(9, len);
    buf_.erase(0, 9 + len);
    if (type == 4 && !(flags & 0x1)) reply += h2Frame(4, 0x1, 0, "");  // settings: acknowledge
    if (type == 6 && !(flags & 0x1)) reply += h2Frame(6, 0x1, 0, payload);  // ping: answer
    // Settings and pings travel on stream 0 and are handled above; the call uses stream 1.
    if (stream != 1) continue;
    if (type == 0) {
      if ((flags & 0x8) && !payload.empty()) {  // padded
        size_t pad = static_cast<unsigned char>(payload[0]);
        // The first byte gives the padding at the end: 8 bytes with a pad of 2 leave 5 of data.
        // Padding longer than the payload yields nothing.
        payload = pad + 1 <= payload.size() ? payload.substr(1, payload.size() - 1 - pad) : "";
      }
      data_ += payload;
      // A message may span DATA frames, so data_ gathers them until the flag byte, the 4-byte
      // length and that many bytes are present: length 2 needs 7.
      if (message_.empty() && data_.size() >= 5) {
        uint32_t n = getU32(data_.data() + 1);
        if (data_.size() >= 5 + size_t{n}) message_ = data_.substr(5, n);
      }
    }
    if ((type == 0 || type == 1) && (flags & 0x1)) ended_ = true;
    if (type == 3) ended_ = true;  // RST_STREAM
  }
  return reply;
}

}  // namespace support
