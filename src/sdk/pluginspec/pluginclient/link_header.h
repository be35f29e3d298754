// Parsing of RFC 8288 (formerly RFC 5988) Link response headers, as far as
// pagination needs them: each entry's target and its relation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pluginclient {

// One entry of a Link header value.
struct linkRef {
  std::string url;  // the text between the angle brackets, trimmed
  std::string rel;  // the relation value, trimmed; empty when absent
  bool operator==(const linkRef&) const = default;
};

// Splits a Link header value into entries at commas outside angle brackets
// and outside quoted parameter values, and reads each "<url>; params"
// entry; the relation is the value of the first parameter named rel (any
// letter case), quotes removed. Entries that do not have that form are
// skipped. Runs in time linear in the value's length.
std::vector<linkRef> parseLinkHeader(std::string_view value);

}  // namespace pluginclient
