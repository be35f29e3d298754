// Direct column building for rows framed without column selectors: each
// column is stored in its final field type as rows arrive, so no second
// copy of the data is made. The type follows the first non-null value;
// values of another kind turn the column into text (see gframer.h), and a
// column whose first value is an object or list holds compact JSON texts.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "data/field.h"
#include "framing/gframer/rows.h"
#include "json/value.h"

namespace gframer {

class TypedColumn {
 public:
  explicit TypedColumn(std::string name) : name_(std::move(name)), plainName_(IsPlainKey(name_)) {}
  const std::string& name() const { return name_; }
  bool plainName() const { return plainName_; }
  // Rows set so far (the last one holds a cell).
  size_t size() const { return len_; }

  // Each cell goes straight to its place when it follows the previous row
  // in the column's own kind (nearly always); the rest is out of line.
  void setNull(size_t row);
  void setBool(size_t row, bool b) {
    if (mode_ == Mode::Bool && len_ == row) {
      bools_.Append(b);
      len_++;
      kindChanged_ = false;
    } else {
      setBoolSlow(row, b);
    }
  }
  void setNumber(size_t row, double d) {
    if (mode_ == Mode::Number && len_ == row) {
      nums_.Emplace(d);
      len_++;
      kindChanged_ = false;
    } else {
      setNumberSlow(row, d);
    }
  }
  void setString(size_t row, std::string_view s) {
    if (mode_ == Mode::String && len_ == row) {
      strs_.Emplace(s.data(), s.size());
      len_++;
      kindChanged_ = false;
    } else {
      setStringSlow(row, s);
    }
  }
  void setComplex(size_t row, std::string_view compactJson);
  void setValue(size_t row, const json::Value& v);
  void setValue(size_t row, json::DocValue v);
  // Whether setting row to a cell of kind k gives the column it would have
  // had without the cell row already holds (its key came twice): not when
  // that cell decided or changed the column's kind, to another than k's
  // (which cannot be undone; the caller then builds the column another way).
  bool canReplace(size_t row, CellKind k) const {
    if (len_ != row + 1 || !kindChanged_) return true;
    switch (k) {
      case CellKind::Bool: return mode_ == Mode::Bool;
      case CellKind::Number: return mode_ == Mode::Number;
      case CellKind::String: return mode_ == Mode::String;
      case CellKind::Complex: return mode_ == Mode::Complex;
      case CellKind::Null: break;
    }
    return false;
  }
  // Room for rows rows, in the current kind and in any kind taken later.
  void reserve(size_t rows);
  // The finished field with rows rows.
  data::FieldPtr finish(size_t rows);

 private:
  enum class Mode { Empty, Number, Bool, String, Complex };
  // Notes whether the cells set for a row (one, or more for a repeated
  // key) changed the column's kind.
  struct KindWatch {
    KindWatch(TypedColumn& c, size_t row)
        : col(c), before(c.mode_), carried(c.len_ == row + 1 && c.kindChanged_) {}
    ~KindWatch() { col.kindChanged_ = carried || col.mode_ != before; }
    TypedColumn& col;
    Mode before;
    bool carried;
  };
  void setBoolSlow(size_t row, bool b);
  void setNumberSlow(size_t row, double d);
  void setStringSlow(size_t row, std::string_view s);
  bool replacing(size_t row) const { return len_ == row + 1; }
  void pad(size_t row);  // fills rows before row
  void dropLast();       // a duplicate key: the later value replaces it
  void toText();         // number/bool column gets a text value
  void toComplex();
  void putText(size_t row, std::string s);
  void putView(size_t row, std::string_view s);  // copied straight into place

  std::string name_;
  bool plainName_;
  Mode mode_ = Mode::Empty;
  bool kindChanged_ = false;
  size_t len_ = 0;
  size_t reserve_ = 0;
  data::NullableVector<double> nums_;
  data::NullableVector<bool> bools_;
  data::NullableVector<std::string> strs_;
};

class TypedRows : public KeyedColumns<TypedRows, TypedColumn> {
 public:
  void reserve(size_t rows);
  // Fields in the order their keys were first seen, each of rows rows.
  std::vector<data::FieldPtr> finish(size_t rows);

 private:
  friend class KeyedColumns<TypedRows, TypedColumn>;
  void prepareNew(TypedColumn& c) const { c.reserve(reserve_); }
  size_t reserve_ = 0;
};

}  // namespace gframer
