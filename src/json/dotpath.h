// Dot-path lookup over JSON text, without decoding the whole document.
//
// Syntax: object keys separated by "."; a number selects an array element
// by index; "#" alone gives an array's length and "#" followed by ".rest"
// gives the list of the rest's results over all elements (elements where it
// does not exist are skipped); "*" (any run) and "?" (one character) are
// wildcards inside a key, the first matching member in document order wins;
// "\" makes the next character literal ("a\.b" is the key "a.b").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace json {

struct PathResult {
  bool exists = false;
  Kind kind = Kind::Null;
  // The JSON text of the value: the document's own bytes for a single
  // value, a built array for "#.rest" results.
  std::string raw;

  // The text form: an object's or array's JSON text, a string's unquoted
  // content, an integer number as written (other numbers in their shortest
  // plain decimal form, no exponent), "true"/"false", "" for null.
  std::string text() const;
};

// Looks path up in json. A text that is not valid JSON may give any result
// but is never read out of bounds.
PathResult GetPath(std::string_view json, std::string_view path);

// The document's own bytes of the value path finds (no copy), when it finds
// one of the document's values (not a "#" count or list).
std::optional<std::string_view> GetPathSlice(std::string_view json, std::string_view path);

}  // namespace json
