/*
 * Converts byte offsets into lines and columns, and finds where strict reading of a text stops by
 * running the reader's cursor in validating mode.
 */
#include "json/position.h"

#include "json/reader.h"

namespace json {

TextPosition PositionOf(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  TextPosition pos;
  for (size_t i = 0; i < offset; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      pos.line++;
      pos.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      pos.column++;  // continuation bytes belong to the character before
    }
  }
  return pos;
}

std::optional<size_t> SyntaxErrorOffset(std::string_view text) {
  detail::Cursor c(text, true);
  // A failed read leaves the cursor where it stopped, so its position is the answer.
  if (c.readValue(nullptr)) return c.pos();
  c.skipWs();
  if (!c.atEnd()) return c.pos();
  return std::nullopt;
}

}  // namespace json
