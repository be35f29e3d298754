// UTF-8 helpers. Texts are stored as UTF-8; positions that the language
// exposes (lengths, match indexes) count UTF-16 code units like the
// reference implementation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jsonata {

std::vector<uint32_t> decodeUtf8(std::string_view s);
size_t utf16Length(std::string_view s);
size_t byteToUtf16(std::string_view s, size_t byte);
size_t utf16ToByte(std::string_view s, size_t units);
// Upper/lower case for ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic.
std::string caseMap(std::string_view s, bool upper);

}  // namespace jsonata
