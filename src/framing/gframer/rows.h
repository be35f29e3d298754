// Column-wise accumulation of JSON values for the value-to-frame builder.
// Each column keeps, per row, a kind tag, an 8-byte slot (the number, the
// boolean, or the start of the text) and a text length; texts of a column
// share one buffer. Compound values (objects, lists) are kept as their
// compact JSON text. This keeps a million-row answer small in memory and
// lets a streaming reader fill columns without building a value tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framing/gframer/keyed_columns.h"
#include "json/document.h"
#include "json/value.h"

namespace gframer {

// True when the key holds no quote, backslash or control character, so
// that its JSON string token is the key itself in quotes.
inline bool IsPlainKey(std::string_view key) {
  for (unsigned char c : key)
    if (c < 0x20 || c == '"' || c == '\\') return false;
  return true;
}

enum class CellKind : uint8_t { Null = 0, Bool, Number, String, Complex };

struct CellView {
  CellKind kind = CellKind::Null;
  bool b = false;
  double num = 0;
  std::string_view text;  // String: the text; Complex: compact JSON
};

class Column {
 public:
  explicit Column(std::string name) : name_(std::move(name)), plainName_(IsPlainKey(name_)) {}

  const std::string& name() const { return name_; }
  // The name's JSON string token is the name in quotes (no escapes needed).
  bool plainName() const { return plainName_; }
  size_t size() const { return tags_.size(); }

  void padTo(size_t rows);
  // Appends a cell; replacing the cell of the current last row first when
  // row equals size()-1 (a duplicate key: the later value wins).
  void setNull(size_t row);
  void setBool(size_t row, bool b);
  void setNumber(size_t row, double d);
  void setString(size_t row, std::string_view s);
  void setComplex(size_t row, std::string_view compactJson);
  void setValue(size_t row, const json::Value& v);
  void setValue(size_t row, json::DocValue v);

  CellView at(size_t row) const;
  // Kind of the first non-null cell (Null when all are null), and whether
  // non-null cells of another kind follow.
  CellKind firstKind() const;
  bool mixedKinds() const;

  void releaseMemory();
  void reserve(size_t rows, size_t textBytes);

 private:
  void prepare(size_t row);
  std::string name_;
  bool plainName_;
  std::vector<uint8_t> tags_;
  std::vector<uint64_t> slots_;
  std::vector<uint32_t> lens_;
  std::string text_;
};

// Columns by key, in first-seen order; rows are numbered by the caller.
class RowColumns : public KeyedColumns<RowColumns, Column> {
 public:
  // Expected row count: columns made from now on and existing ones reserve
  // room for it.
  void reserve(size_t rows);
  // Ends the accumulation with n rows: every column padded with nulls.
  void finish(size_t rows);
  size_t rows() const { return rows_; }

 private:
  friend class KeyedColumns<RowColumns, Column>;
  void prepareNew(Column& c) const {
    if (reserve_) reserveColumn(c);
  }
  void reserveColumn(Column& c) const;
  size_t rows_ = 0;
  size_t reserve_ = 0;
};

// Compact JSON text: keys ascending, <>& escaped, shortest numbers.
// Returns false when the value cannot be encoded (NaN, infinities).
bool CompactJSON(const json::Value& v, std::string* out);
bool CompactJSON(json::DocValue v, std::string* out);

// The members of an object value (generic or of a document) as
// (key, value) pairs in member order.
template <class F>
void ForEachMember(const json::Value& obj, F&& f) {
  for (const auto& [k, v] : obj.asObject()) f(std::string_view(k), v);
}
template <class F>
void ForEachMember(json::DocValue obj, F&& f) {
  for (size_t i = 0; i < obj.size(); i++) f(obj.keyAt(i), obj.at(i));
}

// Sets cell row of c (a Column or a TypedColumn) from a JSON value: scalars
// as they are, arrays and objects as compact JSON text, and null when that
// text cannot be made (the member is left out).
template <class C, class V>
void SetCellFromJSON(C& c, size_t row, const V& v) {
  switch (v.kind()) {
    case json::Kind::Null: c.setNull(row); return;
    case json::Kind::Bool: c.setBool(row, v.asBool()); return;
    case json::Kind::Number: c.setNumber(row, v.asNumber()); return;
    case json::Kind::String: c.setString(row, v.asString()); return;
    default: {
      std::string text;
      if (CompactJSON(v, &text)) c.setComplex(row, text);
      else c.setNull(row);
      return;
    }
  }
}

// The deepest flattening: "every level" means this many, so that nesting
// near the parser's limit cannot exhaust the stack.
inline constexpr int kMaxFlattenLevels = 32;

// The members of obj (an object value) as columns named name.member (name
// is the parent's column name, restored on return), levels deep; pos is
// the member position of the row, for the column hints.
template <class Rows, class V>
void AddFlattened(Rows& rows, size_t& pos, size_t row, std::string& name, const V& obj, int levels) {
  const size_t base = name.size();
  ForEachMember(obj, [&](std::string_view k, const auto& v) {
    name.resize(base);
    name += '.';
    name += k;
    if (v.isObject() && levels > 1) {
      AddFlattened(rows, pos, row, name, v, levels - 1);
    } else {
      rows.columnAt(pos++, name).setValue(row, v);
    }
  });
  name.resize(base);
}

// One row's members (obj is an object value) into rows: each member's
// column, or with levels > 0 the flattened columns of a member holding an
// object.
template <class Rows, class V>
void AddRow(Rows& rows, size_t row, const V& obj, int levels) {
  size_t pos = 0;
  std::string name;
  ForEachMember(obj, [&](std::string_view k, const auto& v) {
    if (levels > 0 && v.isObject()) {
      name = k;
      AddFlattened(rows, pos, row, name, v, levels);
    } else {
      rows.columnAt(pos++, k).setValue(row, v);
    }
  });
}

}  // namespace gframer
