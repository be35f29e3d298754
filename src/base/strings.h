// Small string helpers shared across the tree. Each trim is named by the
// characters it removes, so a call site keeps the rule its format defines:
//
//   base::TrimASCIISpace("\t a b \r\n")   // "a b"
//   base::EqualFoldASCII("Link", "LINK")  // true
//
// All of them work on bytes (UTF-8 passes through unchanged) and allocate
// nothing, except AppendUTF8 which appends to its output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Equal ignoring the case of ASCII letters only.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// A copy with the ASCII letters lower-cased (other bytes unchanged).
std::string ToLowerASCII(std::string_view s);

// The boolean texts configuration accepts: "1", "t", "T", "TRUE", "true",
// "True" are true; "0", "f", "F", "FALSE", "false", "False" are false;
// anything else is no boolean.
std::optional<bool> ParseBoolText(std::string_view s);

// The pieces of s between the separators: Split("a,,b", ',') is
// {"a", "", "b"}; an empty s gives one empty piece.
std::vector<std::string> Split(std::string_view s, char sep);

// Removes ' ', '\t', '\n', '\v', '\f' and '\r' (C isspace) at both ends.
std::string_view TrimASCIISpace(std::string_view s);
// Removes ' ' and '\t' at both ends (the optional white space of HTTP
// header values).
std::string_view TrimSpaceTab(std::string_view s);
// Removes the '\r' and '\n' that end a line read with its terminator.
std::string_view TrimLineEnd(std::string_view s);
// Removes ASCII white space and the Unicode White_Space characters
// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) encoded in UTF-8, at both ends.
std::string_view TrimUnicodeSpace(std::string_view s);

// Appends the UTF-8 encoding of code point cp (at most U+10FFFF; callers
// check the range and surrogates).
void AppendUTF8(std::string& out, uint32_t cp);

}  // namespace base
