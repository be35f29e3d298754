// A query string written in a definition's path ("/query?db={db}&epoch=ms"):
// kept, with its {key} placeholders filled, and merged with the URL query
// values of the parameters.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/pluginspec/pluginclient/plan.h"

namespace pluginclient {

struct SplitPath {
  std::string path;   // before the first "?"
  std::string query;  // after it, without a "#fragment"; empty when none
};
SplitPath SplitPathQuery(std::string_view path);

// The key=value pairs of a query string in order, decoded (%XX, and "+" as
// a space); a pair without "=" has an empty value, empty pairs are skipped.
std::vector<std::pair<std::string, std::string>> ParseQueryString(std::string_view query);

// The one place where URL query values from several sources meet: each key
// `from` sets replaces all values `into` had for it (a parameter given in the
// query overrides the same key written in the path).
void MergeQueryValues(UrlValues& into, UrlValues from);

}  // namespace pluginclient
