/*
 * One pass over the text skips whitespace, asks valueEnd where each value stops, then walks the
 * bytes taken to keep line and column current. The pieces are views into the caller's text, which
 * must outlive them. Malformed input still yields pieces, left for a later parse to reject.
 */
#include "json_documents.h"

namespace plumajsonata {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the value starting at i.
size_t valueEnd(std::string_view s, size_t i) {
  char first = s[i];
  if (first == '{' || first == '[') {
    int depth = 0;
    bool inString = false;
    for (; i < s.size(); i++) {
      char c = s[i];
      if (inString) {
        // Steps over the escaped character, so \" does not end the string.
        if (c == '\\') i++;
        else if (c == '"') inString = false;
        continue;
      }
      if (c == '"') inString = true;
      else if (c == '{' || c == '[') depth++;
      else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    }
    return s.size();
  }
  if (first == '"') {
    for (i++; i < s.size(); i++) {
      if (s[i] == '\\') i++;
      else if (s[i] == '"') return i + 1;
    }
    return s.size();
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != '{' && s[i] != '[' && s[i] != '"') i++;
  // Commas and closing brackets do not stop a scalar: 1,2 is one piece, while 1[2] gives 1 and
  // [2].
  return i;
}

}  // namespace

std::vector<Document> SplitDocuments(std::string_view text) {
  std::vector<Document> docs;
  size_t line = 1, column = 1;
  for (size_t i = 0; i < text.size();) {
    if (isSpace(text[i])) {
      if (text[i] == '\n') {
        line++;
        column = 1;
      } else {
        column++;
      }
      i++;
      continue;
    }
    size_t end = valueEnd(text, i);
    if (end == i) end = i + 1;
    docs.push_back({text.substr(i, end - i), docs.size() + 1,
                    "line " + std::to_string(line) + ", column " + std::to_string(column)});
    for (; i < end; i++) {
      if (text[i] == '\n') {
        line++;
        column = 1;
      } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
        column++;
      }
    }
  }
  return docs;
}

}  // namespace plumajsonata
