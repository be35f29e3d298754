// The 12-byte frame header of a yamux session (one byte stream carrying
// many streams): version, type, flags, stream id and length, big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace grpcplugin::yamux {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kVersion = 0;
// Every direction of every stream starts with this much send credit.
inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

enum Flag : uint16_t { kSYN = 0x1, kACK = 0x2, kFIN = 0x4, kRST = 0x8 };

// Codes carried in the length field of a go-away frame.
enum class GoAwayCode : uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

struct FrameHeader {
  FrameType type = FrameType::Data;
  uint16_t flags = 0;
  uint32_t streamID = 0;
  uint32_t length = 0;  // data: payload size; window update: credit; ping: value; go away: code

  bool has(Flag f) const { return (flags & f) != 0; }
};

// Why a header was refused; every refusal ends the session with a
// protocol-error go-away.
enum class FrameError { BadVersion, UnknownType, PayloadTooLarge };

const char* FrameErrorText(FrameError e);

// The 12 bytes of a header.
std::string EncodeHeader(const FrameHeader& h);

// Decodes exactly kHeaderSize bytes. A data frame announcing more payload
// than maxPayload is refused before anything of it is read, so a hostile
// length never makes the reader allocate. Flag bits this side does not
// know are ignored.
std::variant<FrameHeader, FrameError> DecodeHeader(std::string_view bytes, uint32_t maxPayload);

}  // namespace grpcplugin::yamux
