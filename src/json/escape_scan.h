// The byte scanning both JSON writers share: json/write.h (generic values)
// and data/json_out.h (frames). Inline, because both run it over every byte
// of every string they write.
#pragma once

#include <cstddef>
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

}  // namespace json
