/*
 * Turns prepared JSON values into text and puts that text where a {key} of a declared parameter
 * stands. FillPlaceholders handles one text; FillPlaceholdersIn walks a JSON value and applies it
 * to each string holding a brace, leaving object keys as they are.
 */
#include "sdk/pluginspec/pluginclient/placeholders.h"

#include <algorithm>

#include "json/write.h"
#include "sdk/pluginspec/param_refs.h"
#include "sdk/pluginspec/pluginclient/value_text.h"

namespace pluginclient {

namespace ps = pluginspec;

namespace {

std::string scalarOrJSON(const json::Value& value) {
  if (value.isNull()) return "";
  if (value.isArray() || value.isObject()) {
    auto text = json::Write(value, json::WriteOptions{false, false, {}});
    return text.ok() ? *text : std::string();
  }
  return FormatValue(value);
}

}  // namespace

// Only the outermost list is joined bare; a nested list becomes JSON, so [1,[2,3]] gives
// "1,[2,3]". A null item still takes its place between commas.
std::string PlaceholderText(const json::Value& value) {
  if (!value.isArray()) return scalarOrJSON(value);
  std::string out;
  bool first = true;
  for (const auto& item : value.asArray()) {
    if (!first) out += ',';
    first = false;
    out += scalarOrJSON(item);
  }
  return out;
}

std::string FillPlaceholders(std::string_view text, const std::vector<ps::QueryParam>& declared,
                             const ParamValues& prepared, std::string_view self) {
  if (text.find('{') == std::string_view::npos) return std::string(text);
  std::string out;
  // End of the part of text already dealt with. Callbacks that return early leave it alone, so a
  // skipped placeholder is copied with the next stretch. Inserted values are not scanned again.
  size_t copied = 0;
  ps::ForEachPlaceholder(text, [&](size_t begin, size_t end, std::string_view key) {
    if (key == self) return;
    bool isParam = std::any_of(declared.begin(), declared.end(), [key](const ps::QueryParam& p) { return p.key == key; });
    if (!isParam) return;
    out.append(text.substr(copied, begin - copied));
    if (auto it = prepared.find(key); it != prepared.end()) out += PlaceholderText(it->second);
    copied = end;
  });
  out.append(text.substr(copied));
  return out;
}

void FillPlaceholdersIn(json::Value& value, const std::vector<ps::QueryParam>& declared, const ParamValues& prepared,
                        std::string_view self) {
  // Look before changing: without a brace anywhere, the mutable accessors below are not reached
  // and no shared storage has to be copied.
  bool any = false;
  ps::ForEachText(value, [&](const std::string& text) { any = any || text.find('{') != std::string::npos; });
  if (!any) return;
  // Copy on write: a nested list or object is made this value's own before
  // its members are changed in place; their storage never moves meanwhile.
  std::vector<json::Value*> pending{&value};
  while (!pending.empty()) {
    json::Value* v = pending.back();
    pending.pop_back();
    if (v->isString()) {
      if (v->asString().find('{') != std::string::npos) *v = FillPlaceholders(v->asString(), declared, prepared, self);
    } else if (v->isArray()) {
      for (auto& item : v->mutableArray()) pending.push_back(&item);
    } else if (v->isObject()) {
      for (auto& member : v->mutableObject()) pending.push_back(&member.second);
    }
  }
}

}  // namespace pluginclient
