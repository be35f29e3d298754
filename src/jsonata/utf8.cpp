/*
 * Converts between UTF-8 bytes, code points and UTF-16 positions, and maps letter case. The
 * decoder and both position functions take each character's length from its lead byte through
 * seqLen, so they advance alike over complete characters. Nothing here reports malformed input; a
 * byte that cannot start a sequence counts as one character.
 */
#include "jsonata/utf8.h"

#include "base/strings.h"

namespace jsonata {

namespace {
size_t seqLen(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 6) return 2;
  if ((c >> 4) == 14) return 3;
  if ((c >> 3) == 30) return 4;
  return 1;
}
}  // namespace

std::vector<uint32_t> decodeUtf8(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = seqLen(c);
    // A sequence cut off by the end of the text is taken byte by byte: E2 82 alone gives 0xE2 and
    // 0x82.
    if (i + n > s.size()) n = 1;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // Each further byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

size_t utf16Length(std::string_view s) { return byteToUtf16(s, s.size()); }

size_t byteToUtf16(std::string_view s, size_t byte) {
  size_t units = 0;
  for (size_t i = 0; i < byte && i < s.size();) {
    size_t n = seqLen(static_cast<unsigned char>(s[i]));
    // Four-byte characters need a surrogate pair, hence two units. An offset inside a character
    // counts that whole character.
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return units;
}

size_t utf16ToByte(std::string_view s, size_t units) {
  size_t i = 0, u = 0;
  // A position in the middle of a surrogate pair moves past it: unit 1 of a lone four-byte
  // character gives byte 4.
  while (i < s.size() && u < units) {
    size_t n = seqLen(static_cast<unsigned char>(s[i]));
    u += n == 4 ? 2 : 1;
    i += n;
  }
  // A truncated last sequence can push i beyond the end, so the result is capped.
  return i < s.size() ? i : s.size();
}

std::string caseMap(std::string_view s, bool upper) {
  std::string out;
  out.reserve(s.size());
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) { ascii = false; break; }
  if (ascii) {
    for (char c : s) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      out += c;
    }
    return out;
  }
  for (uint32_t cp : decodeUtf8(s)) {
    // Code points outside the ranges below stay as they are.
    uint32_t r = cp;
    if (upper) {
      if (cp >= 'a' && cp <= 'z') r = cp - 32;
      else if ((cp >= 0xE0 && cp <= 0xFE && cp != 0xF7)) r = cp - 32;
      else if (cp >= 0x100 && cp <= 0x17F && (cp & 1)) r = cp - 1;
      else if (cp >= 0x3B1 && cp <= 0x3C9 && cp != 0x3C2) r = cp - 32;
      else if (cp >= 0x430 && cp <= 0x44F) r = cp - 32;
      else if (cp >= 0x450 && cp <= 0x45F) r = cp - 80;
    } else {
      if (cp >= 'A' && cp <= 'Z') r = cp + 32;
      else if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) r = cp + 32;
      else if (cp >= 0x100 && cp <= 0x17F && !(cp & 1)) r = cp + 1;
      else if (cp >= 0x391 && cp <= 0x3A9) r = cp + 32;
      else if (cp >= 0x410 && cp <= 0x42F) r = cp + 32;
      else if (cp >= 0x400 && cp <= 0x40F) r = cp + 80;
    }
    base::AppendUTF8(out, r);
  }
  return out;
}

}  // namespace jsonata
