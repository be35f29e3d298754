// Where in a JSON text reading fails, as a person looks it up in an editor.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace json {

// A place in a text: 1-based line, and 1-based column counted in
// characters (UTF-8 sequences count once; a stray byte counts as one).
struct TextPosition {
  size_t line = 1;
  size_t column = 1;
};

// The position of the byte at offset (the end of the text when beyond it).
TextPosition PositionOf(std::string_view text, size_t offset);

// The byte offset at which strict reading of text fails (the end of the
// text for a truncated document); nullopt when the text is valid JSON.
std::optional<size_t> SyntaxErrorOffset(std::string_view text);

}  // namespace json
