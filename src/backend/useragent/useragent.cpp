/*
 * Splits a user agent text into version, OS and architecture with one regular expression, or
 * returns an error.
 */
#include "backend/useragent/useragent.h"

#include <re2/re2.h>

namespace useragent {

base::Result<UserAgent> Parse(std::string_view text) {
  static const RE2 pattern(R"(^Vantora/([0-9]+\.[0-9]+\.[0-9]+(?:[^\s]+)?) \(([a-zA-Z0-9]+); ([a-zA-Z0-9]+)\)$)",
                           RE2::Quiet);
  std::string version, os, arch;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern, &version, &os, &arch))
    return base::Error::New("invalid user agent format");
  // The text has the OS first, the constructor the architecture; both are strings, so a mix-up
  // would still compile.
  return UserAgent(std::move(version), std::move(arch), std::move(os));
}

}  // namespace useragent
