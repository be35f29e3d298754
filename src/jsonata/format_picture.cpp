/*
 * Converts picture texts between UTF-8 and UTF-32, so that they can be indexed by code point, and
 * raises the error for an unknown numbering sequence.
 */
#include "jsonata/format_picture.h"

#include "base/strings.h"
#include "jsonata/utf8.h"

namespace jsonata {

U32 toU32(std::string_view s) {
  auto v = decodeUtf8(s);
  return U32(v.begin(), v.end());
}

std::string toUtf8(const U32& s) {
  std::string out;
  for (char32_t c : s) base::AppendUTF8(out, static_cast<uint32_t>(c));
  return out;
}

void failUnknownSequence(const U32& token) {
  Error e("D3130", -1);
  e.value = "\"" + toUtf8(token) + "\"";
  e.hasValue = true;
  throw e;
}

}  // namespace jsonata
