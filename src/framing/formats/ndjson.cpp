/*
 * Joins the JSON values of a line-based text into one JSON list, applying the root selector to
 * each line first. NdjsonToJson splits, trims and validates the lines, and appendSelected adds
 * zero, one or several rows per line to the shared output. The first flag is carried across lines
 * so that commas fall only between rows.
 */
#include "framing/formats/ndjson.h"

#include "base/answer_budget.h"
#include "base/format.h"
#include "base/strings.h"
#include "framing/jsonframer/errors.h"
#include "framing/jsonframer/framer.h"
#include "json/dotpath.h"
#include "json/parse.h"
#include "json/write.h"

namespace formats {
namespace {

// Appends what the selector picks in one line: nothing, one row, or the
// elements of a list.
base::Error appendSelected(std::string& out, bool& first, std::string_view line, const NdjsonOptions& o) {
  auto add = [&](std::string_view row) {
    if (!first) out += ',';
    first = false;
    out.append(row);
  };
  std::string selected;
  if (o.rootSelector.empty()) {
    add(line);
    return {};
  }
  json::PathResult path = json::GetPath(line, o.rootSelector);
  if (path.exists) {
    selected = std::move(path.raw);
  } else {
    // Runs only when the dot path finds nothing; a selector without results then gives no row
    // instead of an error.
    auto r = jsonframer::GetRootData(line, o.rootSelector, "", o.context);
    if (!r.ok()) {
      if (base::Is(r.error(), jsonframer::ErrNoResults())) return {};
      return r.error();
    }
    selected = std::move(*r);
  }
  std::string_view s = base::TrimASCIISpace(selected);
  // [1,2] adds the rows 1 and 2, and an empty list adds none. Other values are added whole below.
  if (s.size() >= 2 && s.front() == '[') {
    // A list: its elements are rows (the text is valid JSON here).
    auto v = json::Parse(s);
    if (!v.ok()) return v.error();
    for (const auto& e : v->asArray()) {
      std::string one;
      if (base::Error err = json::AppendValue(one, e)) return err;
      add(one);
    }
    return {};
  }
  add(s);
  return {};
}

}  // namespace

base::Result<NdjsonText> NdjsonToJson(std::string_view text, const NdjsonOptions& options) {
  NdjsonText result;
  std::string& out = result.json;
  out += '[';
  bool first = true;
  size_t lineNo = 0;
  size_t p = 0;
  while (p < text.size()) {
    base::CheckAnswer();
    size_t nl = text.find('\n', p);
    std::string_view line = text.substr(p, nl == std::string_view::npos ? std::string_view::npos : nl - p);
    p = nl == std::string_view::npos ? text.size() : nl + 1;
    // Blank lines are counted before they are skipped, so reported numbers match the text.
    ++lineNo;
    line = base::TrimASCIISpace(line);
    if (line.empty()) continue;
    // Lines are pasted into the output as raw text, so one invalid line let through would break
    // the whole list.
    if (base::Error bad = json::Validate(line)) {
      if (options.skipInvalidLines) {
        ++result.skippedLines;
        continue;
      }
      return base::Errorf("invalid ndjson on line %d: %s", lineNo, bad.Message());
    }
    if (base::Error err = appendSelected(out, first, line, options))
      return base::Error::Join({base::Errorf("error selecting the root of ndjson line %d", lineNo), err});
  }
  out += ']';
  return result;
}

}  // namespace formats
