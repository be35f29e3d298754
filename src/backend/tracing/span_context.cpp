/*
 * Creates, checks and converts trace and span ids. Both id types share the same helpers and differ
 * only in length, and an id of all zero bytes counts as invalid.
 */
#include "backend/tracing/span_context.h"

#include <random>

#include "base/encoding.h"

namespace tracing {
namespace {

template <size_t N>
bool allZero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a)
    if (b) return false;
  return true;
}

// Per-thread generator seeded from the system's entropy source, so id
// generation never takes a lock.
std::mt19937_64& generator() {
  // The lambda runs once per thread, on first use, and seeds the generator with four words from
  // random_device.
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return gen;
}

void fillRandom(uint8_t* out, size_t n) {
  auto& gen = generator();
  // Each draw supplies up to 8 bytes, lowest first, so a trace id takes two draws and a span id
  // one.
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = gen();
    for (size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<uint8_t>(v >> (8 * j));
  }
}

}  // namespace

std::string ToHex(const uint8_t* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = kDigits[data[i] >> 4];
    s[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return s;
}

bool FromHex(std::string_view hex, uint8_t* out, size_t n) {
  if (hex.size() != n * 2) return false;
  for (size_t i = 0; i < n; ++i) {
    // "a7" gives 10 and 7, joined as 0xa7. A bad digit later in the text leaves earlier bytes
    // already written.
    int hi = base::HexDigitValue(hex[2 * i]), lo = base::HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool TraceId::IsValid() const { return !allZero(bytes); }
std::string TraceId::Hex() const { return ToHex(bytes.data(), bytes.size()); }
bool TraceId::FromHex(std::string_view hex, TraceId* out) {
  // Decoding into a local keeps *out unchanged when the text is bad.
  TraceId t;
  if (!tracing::FromHex(hex, t.bytes.data(), t.bytes.size())) return false;
  *out = t;
  return true;
}
TraceId TraceId::Random() {
  TraceId t;
  // Draws again in the rare case of all zeros, so the result is always valid.
  do fillRandom(t.bytes.data(), t.bytes.size());
  while (!t.IsValid());
  return t;
}

bool SpanId::IsValid() const { return !allZero(bytes); }
std::string SpanId::Hex() const { return ToHex(bytes.data(), bytes.size()); }
bool SpanId::FromHex(std::string_view hex, SpanId* out) {
  SpanId s;
  if (!tracing::FromHex(hex, s.bytes.data(), s.bytes.size())) return false;
  *out = s;
  return true;
}
SpanId SpanId::Random() {
  SpanId s;
  do fillRandom(s.bytes.data(), s.bytes.size());
  while (!s.IsValid());
  return s;
}

}  // namespace tracing
