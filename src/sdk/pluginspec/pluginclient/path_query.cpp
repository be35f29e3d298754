/*
 * Cuts a definition's path at the first "?", decodes the query text into pairs and merges URL
 * query values; HandleQueryParams uses the three steps in that order.
 */
#include "sdk/pluginspec/pluginclient/path_query.h"

#include "base/encoding.h"

namespace pluginclient {

SplitPath SplitPathQuery(std::string_view path) {
  SplitPath out;
  size_t q = path.find('?');
  if (q == std::string_view::npos) {
    out.path = std::string(path);
    return out;
  }
  out.path = std::string(path.substr(0, q));
  std::string_view rest = path.substr(q + 1);
  // Without a "#", find gives npos and substr keeps everything: "/q?a=1#x" yields "a=1".
  out.query = std::string(rest.substr(0, rest.find('#')));
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQueryString(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      // Splitting precedes decoding, so an encoded "%3D" stays inside its key or value. "a=b=c"
      // gives "a" and "b=c".
      std::string_view key = pair.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      pairs.emplace_back(base::QueryUnescape(key), base::QueryUnescape(value));
    }
    start = end + 1;
  }
  return pairs;
}

void MergeQueryValues(UrlValues& into, UrlValues from) {
  for (auto& [key, values] : from) into[key] = std::move(values);
}

}  // namespace pluginclient
