/*
 * Implements base64, percent-encoding, URL password masking and PEM reading over string views.
 * Both base64 decoders feed 6-bit digits to one bit collector and differ in how they treat other
 * characters. PEM reading finds the block's frame first and then passes the body to the strict
 * decoder, so a bad body makes the search move on to the next BEGIN.
 */
#include "base/encoding.h"

#include <cstdint>

namespace base {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isBase64Space(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// A PEM body: base64 in whole groups of four, padding only at the end.
std::optional<std::string> decodePEMBody(std::string_view body) {
  // Counts '=' as well, so a body with its padding missing fails the group check even though
  // Base64Decode alone would accept it.
  size_t chars = 0;
  for (char c : body)
    if (!isBase64Space(c)) ++chars;
  if (chars % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(chars / 4 * 3);
  if (!Base64Decode(body, out)) return std::nullopt;
  return out;
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view in, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  // The step through unsigned char keeps bytes above 127 from being sign-extended into the
  // neighbouring bits.
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(in[i])); };
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63];
    out += kBase64[(n >> 6) & 63];
    out += kBase64[n & 63];
  }
  size_t left = in.size() - i;
  if (left == 0) return out;
  // One or two bytes remain, and the missing low bits are zero. "hi" gives n = 0x686900, whose
  // digits 26, 6 and 36 are "aGk", and one '=' completes the group.
  uint32_t n = byte(i) << 16;
  if (left == 2) n |= byte(i + 1) << 8;
  out += kBase64[n >> 18];
  out += kBase64[(n >> 12) & 63];
  if (left == 2) out += kBase64[(n >> 6) & 63];
  if (pad) out.append(3 - left, '=');
  return out;
}

namespace {

// Collects 6-bit digits and appends each whole byte they complete.
struct base64Bytes {
  std::string& out;
  unsigned buf = 0;
  // Number of low bits in buf not yet written out; it is below 8 between calls. Four digits
  // complete three bytes, and bits left over at the end of input are dropped, which is why "aGk"
  // decodes without its padding.
  int bits = 0;
  void add(int v) {
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xff));
    }
  }
};

}  // namespace

// Appends to out without clearing it. On false, out may already hold the bytes decoded before the
// bad character.
bool Base64Decode(std::string_view in, std::string& out) {
  base64Bytes bytes{out};
  bool padded = false;
  for (char c : in) {
    if (isBase64Space(c)) continue;
    if (c == '=') {
      padded = true;
      continue;
    }
    // After the first '=' just white space and further '=' may follow.
    if (padded) return false;
    int v = base64Value(c);
    if (v < 0) return false;
    bytes.add(v);
  }
  return true;
}

std::string Base64DecodeSkipping(std::string_view in) {
  std::string out;
  base64Bytes bytes{out};
  // A skipped character does not reset the collector, so digits on both sides of an '=' form one
  // bit stream.
  for (char c : in)
    if (int v = base64Value(c); v >= 0) bytes.add(v);
  return out;
}

bool IsUnreservedURLByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string QueryEscape(std::string_view s) {
  // Spaces are kept here and swapped afterwards. A literal '+' has become "%2B" by then, so the
  // two cannot be confused.
  std::string out = PercentEncode(s, [](unsigned char c) { return IsUnreservedURLByte(c) || c == ' '; });
  for (char& c : out)
    if (c == ' ') c = '+';
  return out;
}

std::string QueryUnescape(std::string_view s) { return percentDecode(s, true); }

std::string PercentDecode(std::string_view s) { return percentDecode(s, false); }

std::string MaskURLPassword(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto start = scheme + 3;
  auto end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

std::optional<PEMBlock> DecodePEM(std::string_view text, std::string_view* rest) {
  size_t pos = 0;
  while (true) {
    size_t b = text.find(kBegin, pos);
    if (b == std::string_view::npos) return std::nullopt;
    // Moved past this BEGIN before any check, so each continue below makes progress.
    pos = b + kBegin.size();
    if (b != 0 && text[b - 1] != '\n') continue;  // BEGIN must start a line
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < kDashes.size() || line.substr(line.size() - kDashes.size()) != kDashes) continue;
    std::string type(line.substr(0, line.size() - kDashes.size()));
    std::string endLine = std::string(kEnd) + type + std::string(kDashes);
    // The type must match that of the BEGIN line; a block without such an END is skipped.
    size_t e = text.find(endLine, eol + 1);
    if (e == std::string_view::npos) continue;
    std::string_view body = text.substr(eol + 1, e - eol - 1);
    // Header lines ("Proc-Type: ...") end at the first blank line.
    if (body.find(':') != std::string_view::npos) {
      size_t blank = body.find("\n\n");
      if (blank == std::string_view::npos) continue;
      body = body.substr(blank + 2);
    }
    auto der = decodePEMBody(body);
    if (!der) continue;
    // Written on success alone. It starts right after the closing dashes, so the line break before
    // the next BEGIN is still there for the line-start check.
    if (rest) *rest = text.substr(e + endLine.size());
    return PEMBlock{std::move(type), std::move(*der)};
  }
}

std::vector<PEMBlock> DecodeAllPEM(std::string_view text) {
  std::vector<PEMBlock> out;
  // Passing rest as both input and output works because DecodePEM takes its text view by value.
  std::string_view rest = text;
  while (auto b = DecodePEM(rest, &rest)) out.push_back(std::move(*b));
  return out;
}

}  // namespace base
