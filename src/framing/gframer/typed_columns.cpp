/*
 * Builds each column directly in the vector of its final type, with mode_ saying which vector is
 * live and len_ counting rows. The inline setters handle the next row in the current kind; the
 * functions here take the rest: a first value, a gap, a repeated row or a change of kind. They
 * share one order: start a KindWatch, drop a replaced cell, settle the mode, pad, append. A mode
 * only moves from Empty to a kind, or from Number or Bool to String, and finish moves the vectors
 * out, so it comes last.
 */
#include "framing/gframer/typed_columns.h"

#include <algorithm>

#include "framing/gframer/rows.h"
#include "json/write.h"

namespace gframer {

namespace {
std::string numberText(double d) {
  auto s = json::FormatNumber(d);
  // A number JSON cannot express, such as NaN, becomes the text null.
  return s.ok() ? *s : std::string("null");
}
}  // namespace

void TypedColumn::reserve(size_t rows) {
  reserve_ = rows;
  // Grow is given the extra rows, so 1000 expected with 64 present asks for 936; the test keeps
  // the unsigned subtraction from wrapping.
  const long more = rows > len_ ? static_cast<long>(rows - len_) : 0;
  switch (mode_) {
    case Mode::Number: nums_.Grow(more); break;
    case Mode::Bool: bools_.Grow(more); break;
    case Mode::String:
    case Mode::Complex: strs_.Grow(more); break;
    case Mode::Empty: break;
  }
}

// Removes the cell but leaves mode_ as it is, even if that cell chose it. Values and validity must
// shrink together; an Empty column has only its count.
void TypedColumn::dropLast() {
  len_--;
  switch (mode_) {
    case Mode::Number: nums_.MutableValues().pop_back(); nums_.MutableValidity().Resize(len_, false); break;
    case Mode::Bool: bools_.MutableValues().pop_back(); bools_.MutableValidity().Resize(len_, false); break;
    case Mode::String:
    case Mode::Complex: strs_.MutableValues().pop_back(); strs_.MutableValidity().Resize(len_, false); break;
    case Mode::Empty: break;
  }
}

void TypedColumn::pad(size_t row) {
  if (len_ >= row) return;
  size_t add = row - len_;
  switch (mode_) {
    case Mode::Empty: break;
    case Mode::Number: nums_.Extend(static_cast<long>(add)); break;
    case Mode::Bool: bools_.Extend(static_cast<long>(add)); break;
    case Mode::String: strs_.Extend(static_cast<long>(add)); break;
    case Mode::Complex:
      // A Complex column holds JSON texts, so a missing row is the text null, not a null entry.
      for (size_t i = 0; i < add; i++) strs_.Append(std::string("null"));
      break;
  }
  len_ = row;
}

// Called only in Number or Bool mode. Rewrites the earlier cells as text and keeps nulls null:
// 1.5, null becomes "1.5", null.
void TypedColumn::toText() {
  data::NullableVector<std::string> s;
  s.Grow(static_cast<long>(std::max(reserve_, len_)));
  for (size_t i = 0; i < len_; i++) {
    if (mode_ == Mode::Number) {
      auto v = nums_.Get(i);
      s.Append(v ? std::optional<std::string>(numberText(*v)) : std::nullopt);
    } else {
      auto v = bools_.Get(i);
      s.Append(v ? std::optional<std::string>(*v ? "true" : "false") : std::nullopt);
    }
  }
  nums_ = {};
  bools_ = {};
  strs_ = std::move(s);
  mode_ = Mode::String;
}

void TypedColumn::toComplex() {
  // Only from Empty: every earlier row is null, written as the text null.
  strs_.Grow(static_cast<long>(std::max(reserve_, len_)));
  for (size_t i = 0; i < len_; i++) strs_.Append(std::string("null"));
  mode_ = Mode::Complex;
}

void TypedColumn::putText(size_t row, std::string s) {
  pad(row);
  strs_.Append(std::move(s));
  len_ = row + 1;
}

void TypedColumn::putView(size_t row, std::string_view s) {
  pad(row);
  strs_.Emplace(s.data(), s.size());
  len_ = row + 1;
}

void TypedColumn::setNull(size_t row) {
  // Must come before dropLast, since it compares len_ with row to see whether this row was already
  // set; its destructor records the result on every return.
  KindWatch watch(*this, row);
  if (replacing(row)) dropLast();
  pad(row);
  switch (mode_) {
    case Mode::Empty: break;
    case Mode::Number: nums_.AppendNull(); break;
    case Mode::Bool: bools_.AppendNull(); break;
    case Mode::String: strs_.AppendNull(); break;
    case Mode::Complex: strs_.Append(std::string("null")); break;
  }
  len_ = row + 1;
}

void TypedColumn::setBoolSlow(size_t row, bool b) {
  KindWatch watch(*this, row);
  if (replacing(row)) dropLast();
  if (mode_ == Mode::Empty) {
    mode_ = Mode::Bool;
    bools_.Grow(static_cast<long>(reserve_));
    // Earlier nulls were only counted, so they are stored now. With len_ 1 and a first value at
    // row 3, this adds one null, pad adds two, and the value makes len_ 4.
    bools_.Extend(static_cast<long>(len_));
  }
  if (mode_ == Mode::Bool) {
    pad(row);
    bools_.Append(b);
    len_ = row + 1;
    return;
  }
  if (mode_ == Mode::Number) toText();
  putText(row, b ? "true" : "false");
}

void TypedColumn::setNumberSlow(size_t row, double d) {
  KindWatch watch(*this, row);
  if (replacing(row)) dropLast();
  if (mode_ == Mode::Empty) {
    mode_ = Mode::Number;
    nums_.Grow(static_cast<long>(reserve_));
    nums_.Extend(static_cast<long>(len_));
  }
  if (mode_ == Mode::Number) {
    pad(row);
    nums_.Append(d);
    len_ = row + 1;
    return;
  }
  if (mode_ == Mode::Bool) toText();
  putText(row, numberText(d));
}

void TypedColumn::setStringSlow(size_t row, std::string_view s) {
  KindWatch watch(*this, row);
  if (replacing(row)) dropLast();
  if (mode_ == Mode::Empty) {
    mode_ = Mode::String;
    strs_.Grow(static_cast<long>(reserve_));
    strs_.Extend(static_cast<long>(len_));
  }
  if (mode_ == Mode::Number || mode_ == Mode::Bool) toText();
  // Quoted and escaped here so that the cell is JSON text like its neighbours; a String column
  // takes the raw text.
  if (mode_ == Mode::Complex) {
    std::string q;
    json::AppendString(q, s);
    putText(row, std::move(q));
    return;
  }
  putView(row, s);
}

void TypedColumn::setComplex(size_t row, std::string_view text) {
  KindWatch watch(*this, row);
  if (replacing(row)) dropLast();
  if (mode_ == Mode::Empty) toComplex();
  if (mode_ == Mode::Number || mode_ == Mode::Bool) toText();
  putView(row, text);
}

void TypedColumn::setValue(size_t row, const json::Value& v) { SetCellFromJSON(*this, row, v); }
void TypedColumn::setValue(size_t row, json::DocValue v) { SetCellFromJSON(*this, row, v); }

data::FieldPtr TypedColumn::finish(size_t rows) {
  if (len_ > rows) throw std::logic_error("typed column longer than its frame");
  pad(rows);
  auto make = [&](auto&& vec) {
    return std::make_shared<data::Field>(name_, std::nullopt, data::AnyVector(std::move(vec)));
  };
  switch (mode_) {
    case Mode::Number: return make(std::move(nums_));
    case Mode::Bool: return make(std::move(bools_));
    case Mode::String:
    case Mode::Complex: return make(std::move(strs_));
    case Mode::Empty: break;
  }
  // No non-null value ever settled a kind, so the field defaults to text.
  return make(data::NullableVector<std::string>(rows));
}

void TypedRows::reserve(size_t rows) {
  reserve_ = rows;
  for (auto& c : cols_) c->reserve(rows);
}

std::vector<data::FieldPtr> TypedRows::finish(size_t rows) {
  std::vector<data::FieldPtr> out;
  out.reserve(cols_.size());
  for (auto& c : cols_) {
    out.push_back(c->finish(rows));
    // Frees each column before the next is finished; the emptied pointers mean the rows cannot be
    // used again.
    c.reset();
  }
  return out;
}

}  // namespace gframer
