#include "sdk/pluginspec/pluginclient/link_header.h"

#include <re2/re2.h>

namespace pluginclient {

namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

const RE2& entryPattern() {
  static const RE2 re(R"(^<([^>]*)>\s*;\s*(.*)$)", RE2::Quiet);
  return re;
}

const RE2& relPattern() {
  static const RE2 re(R"rx(rel\s*=\s*"?([^";,]+)"?)rx", RE2::Quiet);
  return re;
}

void parseEntry(std::string_view raw, std::vector<linkRef>& out) {
  std::string_view entry = trim(raw);
  if (entry.empty()) return;
  re2::StringPiece url, params;
  if (!RE2::FullMatch(re2::StringPiece(entry.data(), entry.size()), entryPattern(), &url, &params)) return;
  linkRef ref;
  ref.url = std::string(trim(std::string_view(url.data(), url.size())));
  re2::StringPiece rel;
  if (RE2::PartialMatch(params, relPattern(), &rel)) ref.rel = std::string(trim(std::string_view(rel.data(), rel.size())));
  out.push_back(std::move(ref));
}

}  // namespace

std::vector<linkRef> parseLinkHeader(std::string_view value) {
  std::vector<linkRef> out;
  size_t depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      parseEntry(value.substr(start, i - start), out);
      start = i + 1;
    }
  }
  parseEntry(value.substr(start), out);
  return out;
}

}  // namespace pluginclient
