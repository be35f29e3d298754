/*
 * Builds a data frame from a JSON value, or from columns a reader has already filled. ToDataFrame
 * sends lists to listFrame and everything else to objectFrame, which makes a single row. listFrame
 * chooses the form by the first non-null element; lists of objects go through typed columns when
 * no selectors are set, and otherwise through RowColumns and rowsFrame, where selectors pick and
 * convert columns. The JSON rule works on finished fields found by name, so it runs last, in
 * ToDataFrame and RowsToFrame; TypedRowsToFrame does not run it itself.
 */
#include "framing/gframer/gframer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <unordered_map>

#include "base/answer_budget.h"
#include "base/format.h"
#include "data/time_format.h"
#include "framing/macros/macros.h"
#include "framing/utils/timelayout.h"
#include "json/write.h"

namespace gframer {

namespace {

using data::FieldPtr;
using data::NullableVector;

data::FramePtr newFrame(const FrameBuildOptions& o) {
  auto f = std::make_shared<data::Frame>(o.FrameName);
  if (!o.ExecutedQueryString.empty()) {
    f->Meta = std::make_shared<data::FrameMeta>();
    f->Meta->ExecutedQueryString = o.ExecutedQueryString;
  }
  return f;
}

template <class T>
FieldPtr makeField(const std::string& name, NullableVector<T>&& v) {
  return std::make_shared<data::Field>(name, std::nullopt, data::AnyVector(std::move(v)));
}

// Falls back to plain float formatting when the JSON formatter reports an error, so a number
// always gets some text.
std::string jsonNumber(double d) {
  auto s = json::FormatNumber(d);
  return s.ok() ? *s : base::FormatFloat(d);
}

// Text of a cell in a promoted (mixed-kind) text column.
std::string cellText(const CellView& c) {
  // kindField filters out nulls before calling this; the default case takes texts as they are and
  // the JSON text of objects and lists.
  switch (c.kind) {
    case CellKind::Bool: return c.b ? "true" : "false";
    case CellKind::Number: return jsonNumber(c.num);
    default: return std::string(c.text);
  }
}

// Compact JSON text of a cell; a null gives the text null.
std::string cellJSON(const CellView& c) {
  switch (c.kind) {
    case CellKind::Null: return "null";
    case CellKind::Bool: return c.b ? "true" : "false";
    case CellKind::Number: return jsonNumber(c.num);
    case CellKind::String: {
      std::string s;
      // Unlike cellText, a text is quoted and escaped here, because the result must be valid JSON.
      json::AppendString(s, c.text);
      return s;
    }
    case CellKind::Complex: return std::string(c.text);
  }
  return "null";
}

// Null cells become the text null rather than null entries, so the field has a value in every row;
// applyJSONRule relies on recognising that text.
FieldPtr complexField(const Column& col, size_t n) {
  NullableVector<std::string> v;
  v.Grow(static_cast<long>(n));
  for (size_t i = 0; i < n; i++) v.Append(cellJSON(col.at(i)));
  return makeField(col.name(), std::move(v));
}

// A field typed by the data: the kind of the first non-null value.
FieldPtr kindField(const Column& col, size_t n) {
  CellKind k = col.firstKind();
  // Tested before mixedKinds, so the first value decides: an object followed by the text a goes to
  // complexField, which writes "a" with quotes, while a number followed by the same text takes the
  // mixed branch, which writes it without them.
  if (k == CellKind::Complex) return complexField(col, n);
  // Values 1, null and "a" become the texts 1 and a with a null entry between them.
  if (col.mixedKinds()) {
    NullableVector<std::string> v;
    v.Grow(static_cast<long>(n));
    for (size_t i = 0; i < n; i++) {
      CellView c = col.at(i);
      if (c.kind == CellKind::Null) {
        v.AppendNull();
      } else {
        v.Append(cellText(c));
      }
    }
    return makeField(col.name(), std::move(v));
  }
  switch (k) {
    case CellKind::Bool: {
      NullableVector<bool> v;
      v.Grow(static_cast<long>(n));
      for (size_t i = 0; i < n; i++) {
        CellView c = col.at(i);
        if (c.kind == CellKind::Bool) v.Append(c.b); else v.AppendNull();
      }
      return makeField(col.name(), std::move(v));
    }
    case CellKind::Number: {
      NullableVector<double> v;
      v.Grow(static_cast<long>(n));
      for (size_t i = 0; i < n; i++) {
        CellView c = col.at(i);
        if (c.kind == CellKind::Number) v.Append(c.num); else v.AppendNull();
      }
      return makeField(col.name(), std::move(v));
    }
    // Remaining kinds land here, so a column holding nothing but nulls ends up as a text field of
    // nulls.
    default: {
      NullableVector<std::string> v;
      v.Grow(static_cast<long>(n));
      for (size_t i = 0; i < n; i++) {
        CellView c = col.at(i);
        if (c.kind == CellKind::String) v.Append(std::string(c.text)); else v.AppendNull();
      }
      return makeField(col.name(), std::move(v));
    }
  }
}

std::optional<double> parseFloat(std::string_view s) {
  // Decimal and exponent forms, an optional sign, and the words inf,
  // infinity and nan in any letter case.
  std::string_view body = s;
  // from_chars accepts no leading plus, so the sign is taken off here and applied to the result at
  // the end.
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // Lower case is needed just for matching the words; the number itself is parsed from body.
  std::string lower;
  for (char c : body) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "inf" || lower == "infinity") return neg ? -INFINITY : INFINITY;
  if (lower == "nan") return std::nan("");
  // A second sign is refused by hand, because from_chars would accept the minus left over from
  // "--5".
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  // The whole text must be a number in range: "12px" stops before the end and "1e999" reports an
  // error, and both give no value.
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  return neg ? -d : d;
}

// from_chars reads a minus but not a plus for integers, hence the strip. Fractions such as "1.5"
// and values beyond 64 bits give no value.
std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<data::Time> toTime(const utils::Instant& t) {
  int64_t ns;
  if (!t.UnixNanos(&ns)) return std::nullopt;  // outside what a frame can hold
  return data::Time::FromUnixNanos(ns, t.offsetSeconds);
}

// Gives no value when the product leaves 64 bits. With 1000000000 nanoseconds per unit, 9223372036
// still fits and 9223372037 does not.
std::optional<data::Time> epochTime(int64_t units, int64_t nanosPerUnit) {
  int64_t ns;
  if (__builtin_mul_overflow(units, nanosPerUnit, &ns)) return std::nullopt;
  return data::Time::FromUnixNanos(ns);
}

std::optional<int64_t> truncToInt(double d) {
  // The bound is 2^63 as a double: the positive value is one past the largest int64_t and is
  // refused, while the negative one fits. Casting anything outside this range, or a NaN, would be
  // undefined behaviour.
  if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return std::nullopt;
  // The cast drops the fraction towards zero, so 1.9 gives 1 and -1.9 gives -1.
  return static_cast<int64_t>(d);
}

// Each typed branch starts with n null slots and writes the cells it can convert, so the field
// keeps one entry per row and the rest stay null. An empty type, "json" or an unknown type falls
// through to kindField.
FieldPtr convertField(const Column& col, size_t n, const ColumnSelector& sel) {
  const std::string& t = sel.Type;
  if (t == "number") {
    NullableVector<double> v(n);
    for (size_t i = 0; i < n; i++) {
      CellView c = col.at(i);
      // Booleans match neither branch and stay null; a text that parseFloat cannot read passes on
      // its empty result.
      if (c.kind == CellKind::Number) v.Put(i, c.num);
      else if (c.kind == CellKind::String) v.Put(i, parseFloat(c.text));
    }
    return makeField(col.name(), std::move(v));
  }
  if (t == "string") {
    NullableVector<std::string> v(n);
    for (size_t i = 0; i < n; i++) {
      CellView c = col.at(i);
      if (c.kind == CellKind::String) v.Put(i, std::string(c.text));
      else if (c.kind == CellKind::Bool) v.Put(i, std::string(c.b ? "true" : "false"));
      else if (c.kind == CellKind::Number) v.Put(i, base::FormatFloat(c.num, 6));
    }
    return makeField(col.name(), std::move(v));
  }
  if (t == "boolean") {
    NullableVector<bool> v(n);
    for (size_t i = 0; i < n; i++) {
      CellView c = col.at(i);
      if (c.kind == CellKind::Bool) {
        v.Put(i, c.b);
      } else if (c.kind == CellKind::String) {
        std::string lower;
        for (char ch : c.text) lower += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        if (lower == "true") v.Put(i, true);
      }
    }
    return makeField(col.name(), std::move(v));
  }
  if (t == "timestamp") {
    NullableVector<data::Time> v(n);
    // This default serves number cells: with no format, 2021 becomes the digits "2021" and is read
    // as a year. Text cells get the selector's own format below, even when it is empty.
    const std::string layout = sel.TimeFormat.empty() ? "2006" : sel.TimeFormat;
    for (size_t i = 0; i < n; i++) {
      CellView c = col.at(i);
      if (c.kind == CellKind::Number) {
        // Keeps the rounded value inside the int64_t range before the cast; NaN, infinities and
        // larger numbers leave the row null.
        if (!std::isfinite(c.num) || std::fabs(c.num) > 9e18) continue;
        std::string digits = std::to_string(static_cast<int64_t>(std::round(c.num)));
        utils::Instant parsed;
        if (utils::TryParseTime(layout, digits, &parsed)) v.Put(i, toTime(parsed));
      } else if (c.kind == CellKind::String && !c.text.empty()) {
        if (auto r = macros::GetTimeFromString(c.text, sel.TimeFormat)) v.Put(i, toTime(*r));
      }
    }
    return makeField(col.name(), std::move(v));
  }
  if (t == "timestamp_epoch" || t == "timestamp_epoch_s") {
    // Nanoseconds per unit: milliseconds for "timestamp_epoch", seconds for the other. A cell of
    // 1500 is thus 1.5 seconds after the epoch under the first and 25 minutes after it under the
    // second.
    int64_t unit = t == "timestamp_epoch" ? 1000000 : 1000000000;
    NullableVector<data::Time> v(n);
    for (size_t i = 0; i < n; i++) {
      CellView c = col.at(i);
      std::optional<int64_t> units;
      // Number cells lose their fraction, whereas a text with a fraction is rejected by parseInt
      // and leaves the row null.
      if (c.kind == CellKind::Number) units = truncToInt(c.num);
      else if (c.kind == CellKind::String) units = parseInt(c.text);
      if (units) v.Put(i, epochTime(*units, unit));
    }
    return makeField(col.name(), std::move(v));
  }
  return kindField(col, n);
}

// Replaces fields named in a "json" selector by raw JSON fields.
void applyJSONRule(data::Frame& frame, const FrameBuildOptions& o) {
  std::set<std::string> names;
  for (const auto* list : {&o.Columns, &o.OverrideColumns})
    for (const auto& c : *list)
      if (c.Type == "json") names.insert(c.Alias.empty() ? c.Selector : c.Alias);
  if (names.empty()) return;
  for (auto& field : frame.Fields) {
    if (!field || !names.count(field->Name)) continue;
    size_t n = field->Len();
    NullableVector<data::RawJSON> v(n);
    for (size_t i = 0; i < n; i++) {
      std::string enc;
      if (field->NilAt(i)) {
        // A null entry is stored as the JSON literal null, a present value, whereas the paths that
        // skip Put below leave the slot itself null.
        enc = "null";
      } else {
        auto [val, ok] = field->ConcreteAt(i);
        (void)ok;
        switch (data::TypeOf(val)) {
          case data::FieldType::String: json::AppendString(enc, std::get<std::string>(val)); break;
          case data::FieldType::Float64: {
            double d = std::get<double>(val);
            if (json::AppendNumber(enc, d)) continue;  // NaN/Inf: stays null
            break;
          }
          case data::FieldType::Bool: enc = std::get<bool>(val) ? "true" : "false"; break;
          case data::FieldType::Time: json::AppendString(enc, data::FormatRFC3339Nano(std::get<data::Time>(val))); break;
          case data::FieldType::JSON: enc = std::get<data::RawJSON>(val).bytes; break;
          default: continue;
        }
      }
      // complexField writes a null cell as the text null, which reaches this point as a quoted
      // string; such a row is left null.
      if (enc == "\"null\"") continue;
      v.Put(i, data::RawJSON(std::move(enc)));
    }
    // A field's type cannot change in place, so a new one is built; it takes over the name, labels
    // and config.
    auto replaced = std::make_shared<data::Field>(field->Name, field->Labels, data::AnyVector(std::move(v)));
    replaced->Config = field->Config;
    // The loop variable refers to the slot in the frame, so this swaps the field without changing
    // field order.
    field = replaced;
  }
}

// The members of the object rule, in member order; with flattening, the
// members of nested objects under parent.child names (a name made twice
// keeps its first place and its later value).
using Members = std::vector<std::pair<std::string, json::DocValue>>;

// With one level, {"a":{"b":1,"c":{"d":2}}} gives a.b = 1 and a.c as the object {"d":2}, which
// ObjectFields later writes as JSON text.
Members flatMembers(json::DocValue obj, int levels) {
  Members out;
  std::unordered_map<std::string, size_t> seen;
  // A lambda cannot name itself, so it receives itself as self; left counts the levels that may
  // still be opened.
  auto add = [&](std::string name, json::DocValue v, int left, auto& self) -> void {
    if (left > 0 && v.isObject()) {
      // An empty object has no members to visit and so leaves no entry behind.
      ForEachMember(v, [&](std::string_view k, json::DocValue child) {
        self(name + "." + std::string(k), child, left - 1, self);
      });
      return;
    }
    // The map holds each name's position in out. For {"a.b":1,"a":{"b":2}} the second a.b finds
    // position 0 and replaces 1 with 2.
    auto [it, fresh] = seen.emplace(name, out.size());
    if (fresh) out.emplace_back(std::move(name), v);
    else out[it->second].second = v;
  };
  ForEachMember(obj, [&](std::string_view k, json::DocValue v) { add(std::string(k), v, levels, add); });
  return out;
}

// The one-row fields of an object, kept in one block that the frame's
// field pointers share: an object of many members costs one allocation for
// its fields rather than one each. The block is reserved for every member
// up front, so the fields never move.
class ObjectFields {
 public:
  ObjectFields(data::Frame& frame, size_t members)
      : frame_(frame), block_(std::make_shared<std::vector<data::Field>>()) {
    // Must happen before the first push, because pointers to the block's elements are handed out
    // from then on.
    block_->reserve(members);
    frame_.Fields.reserve(members);
  }

  // The field of one member; an array or object that cannot be encoded
  // is left out.
  void add(std::string_view key, json::DocValue member) {
    if (member.isArray() || member.isObject()) {
      std::string text;
      // On failure the member gets no field at all, not a null one.
      if (!CompactJSON(member, &text)) return;
      NullableVector<std::string> v;
      v.Append(std::move(text));
      push(key, std::move(v));
      return;
    }
    // One scalar: the field kindField would make of a one-row column.
    switch (member.kind()) {
      case json::Kind::Bool: {
        NullableVector<bool> v;
        v.Append(member.asBool());
        push(key, std::move(v));
        break;
      }
      case json::Kind::Number: {
        NullableVector<double> v;
        v.Append(member.asNumber());
        push(key, std::move(v));
        break;
      }
      case json::Kind::String: {
        NullableVector<std::string> v;
        v.Emplace(member.asString());
        push(key, std::move(v));
        break;
      }
      // A null member has no kind to take a type from, so it becomes a text field with one null
      // entry.
      default: {
        NullableVector<std::string> v;
        v.AppendNull();
        push(key, std::move(v));
        break;
      }
    }
  }

 private:
  template <class T>
  void push(std::string_view key, NullableVector<T>&& v) {
    // Growing the block would move its fields and leave the pointers already in the frame
    // dangling.
    if (block_->size() == block_->capacity()) {  // more members than counted: a field of its own
      frame_.Fields.push_back(makeField(std::string(key), std::move(v)));
      return;
    }
    data::Field& field = block_->emplace_back();
    field.Name.assign(key);
    field.MutableVec() = data::AnyVector(std::move(v));
    // This pointer shares ownership of the whole block while pointing at one field, so a field
    // kept after the frame is gone keeps the block alive with it.
    frame_.Fields.push_back(FieldPtr(block_, &field));
  }

  data::Frame& frame_;
  std::shared_ptr<std::vector<data::Field>> block_;
};

data::FramePtr objectFrame(const Members& members, const FrameBuildOptions& o) {
  auto frame = newFrame(o);
  ObjectFields fields(*frame, members.size());
  for (const auto& [key, member] : members) fields.add(key, member);
  return frame;
}

data::FramePtr objectFrame(json::DocValue obj, const FrameBuildOptions& o) {
  // Flattening can change the number of members, so they are collected first to give ObjectFields
  // the right count to reserve.
  if (o.FlattenLevels > 0) return objectFrame(flatMembers(obj, o.FlattenLevels), o);
  auto frame = newFrame(o);
  ObjectFields fields(*frame, obj.size());
  ForEachMember(obj, [&](std::string_view k, json::DocValue v) { fields.add(k, v); });
  return frame;
}

data::FramePtr rowsFrame(RowColumns& rows, const FrameBuildOptions& o) {
  auto frame = newFrame(o);
  size_t n = rows.rows();
  auto& cols = rows.columns();
  // Overrides yield one entry per column, with an empty type where none applies, so columns
  // without an override keep the type of their data. Without overrides, Columns acts as a filter:
  // a column no selector names is left out. Columns is ignored when overrides are present.
  std::vector<ColumnSelector> effective;
  if (!o.OverrideColumns.empty()) {
    for (const auto& c : cols) {
      ColumnSelector e;
      e.Selector = c->name();
      for (const auto& ov : o.OverrideColumns)
        if (ov.Selector == c->name()) e = ov;
      effective.push_back(std::move(e));
    }
  } else {
    effective = o.Columns;
  }
  for (auto& c : cols) {
    // Columns that start with an object or list skip the selectors and enter the frame as JSON
    // text, even if no selector names them.
    if (c->firstKind() == CellKind::Complex) {
      frame->Fields.push_back(complexField(*c, n));
    } else if (effective.empty()) {
      frame->Fields.push_back(kindField(*c, n));
    } else {
      for (const auto& e : effective) {
        bool match = e.Alias.empty() ? c->name() == e.Selector : c->name() == e.Alias;
        // Two selectors matching the same column give two fields, each with its own conversion.
        if (match) frame->Fields.push_back(convertField(*c, n, e));
      }
    }
    // The fields hold their own copies, so storage can go column by column instead of existing
    // twice until the end. The rows cannot be read again after this.
    c->releaseMemory();
  }
  // When no column made it, a text field of n nulls named after the frame keeps the row count.
  if (frame->Fields.empty()) {
    frame->Fields.push_back(makeField(o.FrameName, NullableVector<std::string>(n)));
  }
  return frame;
}

data::FramePtr listFrame(json::DocValue list, const FrameBuildOptions& o) {
  size_t n = list.size();
  // An empty list gives a frame without fields.
  if (n == 0) return newFrame(o);
  json::DocValue first;
  for (size_t i = 0; i < n; i++) {
    if (!list.at(i).isNull()) {
      first = list.at(i);
      break;
    }
  }
  // No element was non-null, so there is no type to go by, just a number of rows.
  if (!first.valid()) {
    auto frame = newFrame(o);
    frame->Fields.push_back(makeField(o.FrameName, NullableVector<std::string>(n)));
    return frame;
  }
  if (first.isArray()) {
    auto frame = newFrame(o);
    NullableVector<std::string> v;
    v.Grow(static_cast<long>(n));
    for (size_t i = 0; i < n; i++) {
      base::CheckAnswer();
      std::string text;
      // An element that cannot be encoded becomes a null entry, so later rows keep their
      // positions.
      v.Append(CompactJSON(list.at(i), &text) ? std::optional<std::string>(std::move(text)) : std::nullopt);
    }
    frame->Fields.push_back(makeField(o.FrameName, std::move(v)));
    return frame;
  }
  if (!first.isObject()) {
    auto frame = newFrame(o);
    // Going through a Column lets kindField deal with nulls and mixed kinds, so [1, null, "a"]
    // becomes a text field.
    Column col(o.FrameName);
    for (size_t i = 0; i < n; i++) {
      base::CheckAnswer();
      col.setValue(i, list.at(i));
    }
    frame->Fields.push_back(kindField(col, n));
    return frame;
  }
  // Typed columns know nothing of selectors, so this path needs both lists to be empty.
  if (o.Columns.empty() && o.OverrideColumns.empty()) {
    TypedRows typed;
    typed.reserve(n);
    for (size_t i = 0; i < n; i++) {
      base::CheckAnswer();
      // Elements that are not objects are skipped but still use up their row number:
      // [{"a":1},null,{"a":3}] puts 1 in row 0 and 3 in row 2.
      if (list.at(i).isObject()) AddRow(typed, i, list.at(i), o.FlattenLevels);
    }
    return TypedRowsToFrame(std::move(typed), n, o);
  }
  RowColumns rows;
  for (size_t i = 0; i < n; i++) {
    base::CheckAnswer();
    if (list.at(i).isObject()) AddRow(rows, i, list.at(i), o.FlattenLevels);
  }
  // Takes the full list length, so skipped elements at the end still count as rows; rowsFrame
  // reads its row count from here.
  rows.finish(n);
  return rowsFrame(rows, o);
}

}  // namespace

base::Result<data::FramePtr> ToDataFrame(json::DocValue value, const FrameBuildOptions& options) {
  data::FramePtr frame;
  if (value.isArray()) {
    frame = listFrame(value, options);
  } else if (value.isObject()) {
    frame = objectFrame(value, options);
  } else {
    // A scalar or null is wrapped as a single member named after the frame, giving one row with
    // one field.
    frame = objectFrame(Members{{options.FrameName, value}}, options);
  }
  applyJSONRule(*frame, options);
  return frame;
}

base::Result<data::FramePtr> ToDataFrame(const json::Value& value, const FrameBuildOptions& options) {
  // The temporary document lives until the inner call returns, so nothing in the frame may refer
  // back into its text.
  return ToDataFrame(json::Document::FromValue(value)->root(), options);
}

data::FramePtr TypedRowsToFrame(TypedRows&& rows, size_t n, const FrameBuildOptions& options) {
  auto frame = newFrame(options);
  // The caller supplies n because rows without an object never reach the typed columns.
  frame->Fields = rows.finish(n);
  if (frame->Fields.empty()) frame->Fields.push_back(makeField(options.FrameName, NullableVector<std::string>(n)));
  return frame;
}

// Nothing here calls finish, so the row count in rows must already be final when this is called.
data::FramePtr RowsToFrame(RowColumns&& rows, const FrameBuildOptions& options) {
  auto frame = rowsFrame(rows, options);
  applyJSONRule(*frame, options);
  return frame;
}

}  // namespace gframer
