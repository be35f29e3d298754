/*
 * Measures text by decoding it one code point at a time and looking each one up in two range
 * tables. A match in the zero-width table adds nothing, a match in the wide table adds two
 * columns, and the rest add one. No state is kept between calls.
 */
#include "display_width.h"

#include <cstdint>

namespace plumahost {

namespace {

// Both ends are included, so a single code point has first equal to last.
struct Range {
  char32_t first, last;
};

// Zero-width: combining marks, variation selectors, joiners.
constexpr Range kZero[] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
                           {0x064B, 0x065F}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF},
                           {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
                           {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF}};

// Two columns: Hangul Jamo, CJK, Hangul, full-width forms, emoji.
constexpr Range kWide[] = {{0x1100, 0x115F},   {0x231A, 0x231B},   {0x23E9, 0x23EC},   {0x23F0, 0x23F3},
                           {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x26AA, 0x26AB},
                           {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26F2, 0x26F5},   {0x26FA, 0x26FD},
                           {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},
                           {0x2753, 0x2755},   {0x2795, 0x2797},   {0x2B1B, 0x2B1C},   {0x2E80, 0x303E},
                           {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
                           {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},
                           {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
                           {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F2FF}, {0x1F300, 0x1F64F},
                           {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x3FFFD}};

// Scans the whole table in turn, so the ranges need not be sorted.
template <size_t N>
bool in(const Range (&table)[N], char32_t c) {
  for (const Range& r : table)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

// Decodes one code point; malformed bytes count as one column each.
char32_t next(std::string_view s, size_t* i) {
  auto b = static_cast<unsigned char>(s[*i]);
  // The high bits of the lead byte give the length: 0xE4 >> 4 is 0xE, so three bytes. A stray
  // continuation byte or an invalid lead gives 0.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // Also catches a sequence cut off by the end of the text, so the loop below cannot read past it.
  // The index still moves by one, and the returned byte is below 0x100, outside both tables, hence
  // one column.
  if (len <= 1 || *i + static_cast<size_t>(len) > s.size()) {
    ++*i;
    return b;
  }
  // The mask keeps the payload bits of the lead byte, 0x0F for three bytes. E4 B8 96 builds up as
  // 0x4, 0x138, 0x4E16, which is in the wide table.
  char32_t c = b & (0x7F >> len);
  for (int k = 1; k < len; k++) c = (c << 6) | (static_cast<unsigned char>(s[*i + static_cast<size_t>(k)]) & 0x3F);
  *i += static_cast<size_t>(len);
  return c;
}

}  // namespace

size_t DisplayWidth(std::string_view utf8) {
  size_t width = 0;
  for (size_t i = 0; i < utf8.size();) {
    char32_t c = next(utf8, &i);
    if (in(kZero, c)) continue;
    width += in(kWide, c) ? 2 : 1;
  }
  return width;
}

}  // namespace plumahost
