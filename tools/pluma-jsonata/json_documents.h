// Splits a text into the JSON documents it holds, concatenated or one per
// line, without parsing them: each piece ends where its top-level value
// ends (a bracket matched outside strings, a closing quote, or a scalar's
// last character).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plumajsonata {

struct Document {
  std::string_view text;
  size_t index = 1;      // 1-based
  std::string position;  // "line L, column C" of its start
};

std::vector<Document> SplitDocuments(std::string_view text);

}  // namespace plumajsonata
