// Identity of a span as it travels between processes: W3C trace and span
// ids, trace flags and the vendor trace state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tracing {

struct TraceId {
  std::array<uint8_t, 16> bytes{};
  bool IsValid() const;
  std::string Hex() const;  // 32 lower-case hex digits
  // Parses exactly 32 hex digits; false on bad text (the id stays zero).
  static bool FromHex(std::string_view hex, TraceId* out);
  static TraceId Random();
  bool operator==(const TraceId&) const = default;
};

struct SpanId {
  std::array<uint8_t, 8> bytes{};
  bool IsValid() const;
  std::string Hex() const;  // 16 lower-case hex digits
  static bool FromHex(std::string_view hex, SpanId* out);
  static SpanId Random();
  bool operator==(const SpanId&) const = default;
};

inline constexpr uint8_t kFlagSampled = 0x01;

struct SpanContext {
  TraceId traceId;
  SpanId spanId;
  uint8_t flags = 0;
  std::string traceState;  // the tracestate header value, as received
  bool remote = false;     // extracted from a carrier

  bool IsValid() const { return traceId.IsValid() && spanId.IsValid(); }
  bool IsSampled() const { return (flags & kFlagSampled) != 0; }
};

// Lower-case hex of bytes; decoding accepts lower and upper case digits.
std::string ToHex(const uint8_t* data, size_t n);
bool FromHex(std::string_view hex, uint8_t* out, size_t n);

}  // namespace tracing
