// Encodings shared across the tree: base64, percent-encoding, PEM, and
// calendar dates as day numbers.
//
//   base::Base64Encode("hi")                 // "aGk="
//   base::QueryEscape("a b&c")               // "a+b%26c"
//   base::PercentEncode(s, base::IsUnreservedURLByte)
//
// Decoders report bad input by their result (false / nullopt), never by
// throwing; none of them allocates more than its output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Standard base64 (RFC 4648 section 4); without padding when pad is false.
std::string Base64Encode(std::string_view in, bool pad = true);
// Standard base64 decoding that skips ASCII white space and accepts missing
// padding; false on a character outside the alphabet or data after '='.
bool Base64Decode(std::string_view in, std::string& out);
// Forgiving base64 decoding: decodes the alphabet's characters and skips
// every other byte, '=' included (JSONata's $base64decode).
std::string Base64DecodeSkipping(std::string_view in);

// The unreserved characters of RFC 3986: ALPHA DIGIT - . _ ~
bool IsUnreservedURLByte(unsigned char c);

// Percent-encodes (upper-case hex) every byte for which keep(byte) is false.
template <class Keep>
std::string PercentEncode(std::string_view s, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Form encoding of a query-string key or value: unreserved bytes stay,
// ' ' becomes '+', everything else is percent-encoded ("a b" -> "a+b").
std::string QueryEscape(std::string_view s);
// The reverse, leniently: '+' is a space, a '%' not followed by two hex
// digits stays as it is.
std::string QueryUnescape(std::string_view s);
// One round of percent-decoding, as leniently ('+' stays '+').
std::string PercentDecode(std::string_view s);

// The value of one hex digit, or -1.
int HexDigitValue(char c);

// The URL with the password of its user information (scheme://user:PASS@)
// shown as "xxxxx"; any other text is returned unchanged.
std::string MaskURLPassword(std::string_view url);

struct PEMBlock {
  std::string type;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::string der;   // the decoded body
};

// The first well-formed block in text: BEGIN starts a line, the END line
// names the same type, the body is base64 after optional header lines.
// Junk before it and malformed blocks are skipped; rest receives the text
// after the block.
std::optional<PEMBlock> DecodePEM(std::string_view text, std::string_view* rest = nullptr);
// Every well-formed block, in order.
std::vector<PEMBlock> DecodeAllPEM(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12), and
// back. Inline: time formatting of frame columns calls them per value.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

constexpr void CivilFromDays(int64_t days, int64_t* y, unsigned* m, unsigned* d) {
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

}  // namespace base
