// The host's end of a yamux session over a connection to a plugin's socket,
// written from the wire format alone (it shares no code with the plugin),
// and a unary gRPC call spoken as raw HTTP/2 over one stream: enough to see
// that every stream reaches the plugin's gRPC server, with no gRPC channel
// per stream on the host's side (thousands of them stay cheap).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace support {

namespace yamux {
inline constexpr uint8_t kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3;
inline constexpr uint16_t kSYN = 1, kACK = 2, kFIN = 4, kRST = 8;
}  // namespace yamux

struct YamuxFrame {
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t id = 0;
  uint32_t length = 0;
  std::string payload;  // data frames only
};

// What a batch of calls over fresh streams saw.
struct StreamCalls {
  int acked = 0;    // opens answered with ACK
  int reset = 0;    // opens (or streams) answered with RST
  int answered = 0; // calls whose answer message arrived in full
  std::optional<uint32_t> goAway;  // the code, when the plugin sent one
  bool closed = false;             // the plugin closed the connection
};

class YamuxHost {
 public:
  // Connects to a Unix socket; nullptr when that fails.
  static std::unique_ptr<YamuxHost> Connect(const std::string& socketPath);
  explicit YamuxHost(int fd) : fd_(fd) {}
  ~YamuxHost();
  YamuxHost(const YamuxHost&) = delete;
  YamuxHost& operator=(const YamuxHost&) = delete;

  bool Send(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, std::string_view payload = {});
  // Sends SYN for the next odd stream id and returns the id.
  uint32_t Open();
  // The next frame; nullopt when the connection ended or nothing came in time.
  std::optional<YamuxFrame> Next(int timeoutMs);
  bool closed() const { return closed_; }

  // Opens n streams, makes the unary call `path` (empty request) on each
  // and waits until every one is answered or reset, or timeoutMs passes.
  // expectMessage: the answer's message bytes (protobuf) a call must carry.
  StreamCalls Call(int n, const std::string& path, const std::string& expectMessage, int timeoutMs);
  // Opens n streams without using them; counts the ACK and RST answers.
  StreamCalls OpenIdle(int n, int timeoutMs);

 private:
  int fd_;
  uint32_t nextId_ = 1;
  std::string in_;
  bool closed_ = false;
};

// The client's bytes of an HTTP/2 connection that makes one unary gRPC call
// with an empty request message: preface, settings, headers and the message.
std::string Http2GrpcCall(const std::string& path);

// Reads the server's side of that connection as it arrives.
class Http2Answer {
 public:
  // Takes the next bytes; returns what the client must send back (settings
  // acknowledgements), possibly empty.
  std::string Add(std::string_view bytes);
  // The call's stream has ended (trailers with end of stream).
  bool ended() const { return ended_; }
  // The gRPC message bytes of the answer (without the 5-byte prefix).
  const std::string& message() const { return message_; }

 private:
  std::string buf_, data_;
  std::string message_;
  bool ended_ = false;
};

// The gRPC health service's answer "SERVING" as protobuf bytes.
inline const std::string kServingMessage = std::string("\x08\x01", 2);

}  // namespace support
