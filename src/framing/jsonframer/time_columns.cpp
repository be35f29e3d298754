/*
 * Turns text columns into time columns and sets the order of a frame's fields. DetectTimeFields
 * runs ParseISOTime over the rows of each string column and swaps in a new field when the column
 * holds times; TimeFieldsFirst and OrderFields only move fields and leave values alone.
 * TimeFieldsFirst goes by field type, so columns of text times move to the front only if detection
 * ran before it.
 */
#include "framing/jsonframer/time_columns.h"

#include <algorithm>
#include <string>

#include "data/time_format.h"
#include "framing/utils/timelayout.h"

namespace jsonframer::detail {

namespace {

// Layouts tried after strict RFC 3339 (reference-instant notation; a
// fraction after the seconds is read even where the layout has none).
constexpr const char* kLayouts[] = {
    "2006-01-02T15:04:05Z0700", "2006-01-02T15:04:05", "2006-01-02 15:04:05Z07:00",
    "2006-01-02 15:04:05Z0700", "2006-01-02 15:04:05", "2006-01-02T15:04Z07:00",
    "2006-01-02T15:04",         "2006-01-02",
};

bool isTimeField(const data::Field& f) { return data::IsTime(f.Type()); }

}  // namespace

std::optional<data::Time> ParseISOTime(std::string_view text) {
  // Every form starts with a four-digit year and a dash: most texts that
  // are not times stop here.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i = 0; i < 4; i++)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  if (auto t = data::ParseRFC3339(text); t.ok()) return *t;
  for (const char* layout : kLayouts) {
    utils::Instant parsed;
    if (!utils::TryParseTime(layout, text, &parsed)) continue;
    int64_t ns;
    // The text was read, so no later layout is tried. For example, 3000-01-01 matches the last
    // layout but exceeds 64-bit nanoseconds, and DetectTimeFields then leaves its column as text.
    if (!parsed.UnixNanos(&ns)) return std::nullopt;  // outside what a frame can hold
    return data::Time::FromUnixNanos(ns, parsed.offsetSeconds);
  }
  return std::nullopt;
}

bool DetectTimeFields(data::Frame& frame, const std::vector<gframer::ColumnSelector>& overrides) {
  auto typedBySelector = [&](const std::string& name) {
    for (const auto& o : overrides)
      if (!o.Type.empty() && (o.Alias.empty() ? o.Selector : o.Alias) == name) return true;
    return false;
  };
  bool haveTime = false;
  for (auto& field : frame.Fields) {
    if (!field) continue;
    if (isTimeField(*field)) {
      haveTime = true;
      continue;
    }
    const auto* texts = field->StorageIf<data::NullableVector<std::string>>();
    if (!texts || typedBySelector(field->Name)) continue;
    const size_t n = field->Len();
    data::NullableVector<data::Time> times(n);
    bool any = false, all = true;
    // The first text that is not a time ends the scan. Null rows do not set any, so a column with
    // nothing but nulls stays text.
    for (size_t i = 0; i < n && all; i++) {
      auto text = texts->Get(i);
      if (!text) continue;
      auto t = ParseISOTime(*text);
      if (!t) {
        all = false;
        continue;
      }
      times.Put(i, *t);
      any = true;
    }
    if (!any || !all) continue;
    // The new type needs a new field, so name, labels and config must be carried over here.
    auto replaced = std::make_shared<data::Field>(field->Name, field->Labels, data::AnyVector(std::move(times)));
    replaced->Config = field->Config;
    field = std::move(replaced);
    haveTime = true;
  }
  return haveTime;
}

void TimeFieldsFirst(data::Frame& frame) {
  std::stable_partition(frame.Fields.begin(), frame.Fields.end(),
                        [](const data::FieldPtr& f) { return f && isTimeField(*f); });
}

void OrderFields(data::Frame& frame, const std::vector<std::string>& order) {
  if (order.empty()) return;
  std::vector<data::FieldPtr> out;
  out.reserve(frame.Fields.size());
  std::vector<bool> taken(frame.Fields.size(), false);
  for (const auto& name : order) {
    for (size_t i = 0; i < frame.Fields.size(); i++) {
      // taken keeps a name listed twice from adding its fields twice: fields t, a, b, a with order
      // {a, a} become a, a, t, b. Null fields are passed over here and appended by the last loop.
      if (taken[i] || !frame.Fields[i] || frame.Fields[i]->Name != name) continue;
      taken[i] = true;
      out.push_back(frame.Fields[i]);
    }
  }
  for (size_t i = 0; i < frame.Fields.size(); i++)
    if (!taken[i]) out.push_back(frame.Fields[i]);
  frame.Fields = std::move(out);
}

}  // namespace jsonframer::detail
