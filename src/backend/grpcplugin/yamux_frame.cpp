/*
 * Converts frame headers to their wire bytes and back without any I/O. EncodeHeader and
 * DecodeHeader share one byte layout, so a change to a field's place or width has to be made in
 * both.
 */
#include "backend/grpcplugin/yamux_frame.h"

namespace grpcplugin::yamux {

namespace {

void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void putU32(std::string& out, uint32_t v) {
  // Highest byte first: 262144 (0x00040000) goes out as 00 04 00 00.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

uint32_t getU32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

const char* FrameErrorText(FrameError e) {
  switch (e) {
    case FrameError::BadVersion: return "unsupported frame version";
    case FrameError::UnknownType: return "unknown frame type";
    case FrameError::PayloadTooLarge: return "data frame larger than the receive window";
  }
  return "invalid frame";
}

std::string EncodeHeader(const FrameHeader& h) {
  std::string out;
  out.reserve(kHeaderSize);
  out.push_back(static_cast<char>(kVersion));
  out.push_back(static_cast<char>(h.type));
  putU16(out, h.flags);
  putU32(out, h.streamID);
  putU32(out, h.length);
  return out;
}

std::variant<FrameHeader, FrameError> DecodeHeader(std::string_view bytes, uint32_t maxPayload) {
  // A wrong byte count shares the BadVersion code; the check also keeps the fixed offsets below in
  // bounds.
  if (bytes.size() != kHeaderSize) return FrameError::BadVersion;
  // Unsigned bytes keep values from 0x80 up from being sign-extended in the shifts.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (p[0] != kVersion) return FrameError::BadVersion;
  // The types run from 0 to 3 without gaps, so one upper bound covers them.
  if (p[1] > static_cast<uint8_t>(FrameType::GoAway)) return FrameError::UnknownType;
  FrameHeader h;
  h.type = static_cast<FrameType>(p[1]);
  h.flags = static_cast<uint16_t>((p[2] << 8) | p[3]);
  h.streamID = getU32(p + 4);
  h.length = getU32(p + 8);
  // The limit is for data frames alone: a ping value or a window credit may be larger.
  if (h.type == FrameType::Data && h.length > maxPayload) return FrameError::PayloadTooLarge;
  return h;
}

}  // namespace grpcplugin::yamux
