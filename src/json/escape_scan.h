// The string escaping every JSON writer shares: json/write.h (generic
// values, and JSONata's $string), data/json_out.h (frames). Inline, because
// they run it over every byte of every string they write.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "base/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {

#if defined(__SSE2__)
// Bit k set when byte k of the 16 at p is not copied as it is: control
// bytes, '"', '\\', bytes from 0x80 on (escaped or checked as UTF-8) and,
// with Html, '<', '>' and '&'.
template <bool Html>
inline unsigned EscapeMask16(const char* p) {
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed compare: control bytes, and bytes from 0x80 on (negative).
  __m128i m = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  if constexpr (Html) {
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
  }
  return unsigned(_mm_movemask_epi8(m));
}
#endif

// Writes s, escaped, through sink.copy(const char*, size_t) (no quotes
// around it). Always escaped: '"', '\\', control bytes (\n \r \t short,
// the others \u00XX). The parameters are where the output formats differ:
//   Html           '<', '>', '&' as \u003c \u003e \u0026
//   ShortControls  \b and \f short instead of \u0008 \u000c
//   CheckUTF8      invalid UTF-8 as \ufffd, U+2028 and U+2029 escaped
//                  (otherwise bytes from 0x80 on are copied as they are)
template <bool Html, bool ShortControls, bool CheckUTF8, class Sink>
inline void EscapeString(std::string_view s, Sink& sink) {
  static constexpr std::array<bool, 256> kWork = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
      t[size_t(c)] = c < 0x20 || c == '"' || c == '\\' || (Html && (c == '<' || c == '>' || c == '&')) ||
                     (CheckUTF8 && c >= 0x80);
    return t;
  }();
  static constexpr char kHexDigits[] = "0123456789abcdef";
  size_t start = 0, i = 0;
  const size_t n = s.size();
  auto flush = [&](size_t upto) {
    if (upto > start) sink.copy(s.data() + start, upto - start);
  };
  while (i < n) {
#if defined(__SSE2__)
    // Sixteen bytes at a time up to the next byte that may need work; a
    // short tail is tested in a padded copy, never read past the text.
    unsigned m;
    if (i + 16 <= n) {
      m = EscapeMask16<Html>(s.data() + i);
      if (!m) { i += 16; continue; }
    } else {
      char pad[16];
      std::memset(pad, 'a', sizeof pad);
      std::memcpy(pad, s.data() + i, n - i);
      m = EscapeMask16<Html>(pad);
      if (!m) { i = n; break; }
    }
    i += size_t(__builtin_ctz(m));
#endif
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kWork[c]) { ++i; continue; }
    if (CheckUTF8 && c >= 0x80) {
      size_t len = base::UTF8SequenceLength(s, i);
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // U+2028 and U+2029 break script contexts; escape them.
        flush(i);
        sink.copy(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
        i += 3;
        start = i;
        continue;
      }
      if (len) { i += len; continue; }
      flush(i);
      sink.copy("\\ufffd", 6);
      start = ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': sink.copy("\\\"", 2); break;
      case '\\': sink.copy("\\\\", 2); break;
      case '\n': sink.copy("\\n", 2); break;
      case '\r': sink.copy("\\r", 2); break;
      case '\t': sink.copy("\\t", 2); break;
      default:
        if (ShortControls && c == '\b') {
          sink.copy("\\b", 2);
        } else if (ShortControls && c == '\f') {
          sink.copy("\\f", 2);
        } else {
          char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
          sink.copy(esc, 6);
        }
    }
    start = ++i;
  }
  flush(n);
}

}  // namespace json
