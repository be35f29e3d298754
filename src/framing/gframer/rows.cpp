/*
 * Keeps each column's cells in parallel tag, slot and length vectors plus one text buffer, all
 * grown and shrunk together. The setters go through prepare, which drops a cell already at that
 * row or fills a gap with nulls, and then push one entry to each vector. Rows must therefore
 * arrive in ascending order, and only the last one can be replaced. RowColumns spreads reservation
 * and final padding over its columns, while CompactJSON supplies the text stored for compound
 * values.
 */
#include "framing/gframer/rows.h"

#include "json/write.h"

namespace gframer {

void Column::padTo(size_t rows) {
  if (tags_.size() < rows) {
    tags_.resize(rows, static_cast<uint8_t>(CellKind::Null));
    slots_.resize(rows, 0);
    lens_.resize(rows, 0);
  }
}

void Column::prepare(size_t row) {
  if (tags_.size() == row + 1) {  // replace the last cell
    CellKind k = static_cast<CellKind>(tags_.back());
    // The last cell's text ends the buffer, so cutting back to its start removes exactly that
    // text.
    if (k == CellKind::String || k == CellKind::Complex) text_.resize(slots_.back());
    tags_.pop_back();
    slots_.pop_back();
    lens_.pop_back();
  }
  padTo(row);
}

void Column::setNull(size_t row) {
  prepare(row);
  tags_.push_back(static_cast<uint8_t>(CellKind::Null));
  slots_.push_back(0);
  lens_.push_back(0);
}

void Column::setBool(size_t row, bool b) {
  prepare(row);
  tags_.push_back(static_cast<uint8_t>(CellKind::Bool));
  slots_.push_back(b ? 1 : 0);
  lens_.push_back(0);
}

void Column::setNumber(size_t row, double d) {
  prepare(row);
  tags_.push_back(static_cast<uint8_t>(CellKind::Number));
  uint64_t bits;
  static_assert(sizeof bits == sizeof d);
  __builtin_memcpy(&bits, &d, sizeof d);
  slots_.push_back(bits);
  lens_.push_back(0);
}

void Column::setString(size_t row, std::string_view s) {
  prepare(row);
  tags_.push_back(static_cast<uint8_t>(CellKind::String));
  // Taken before the append, while the buffer's size is still the offset where the new text
  // starts.
  slots_.push_back(text_.size());
  lens_.push_back(static_cast<uint32_t>(s.size()));
  text_ += s;
}

void Column::setComplex(size_t row, std::string_view s) {
  setString(row, s);
  tags_.back() = static_cast<uint8_t>(CellKind::Complex);
}

void Column::setValue(size_t row, const json::Value& v) { SetCellFromJSON(*this, row, v); }
void Column::setValue(size_t row, json::DocValue v) { SetCellFromJSON(*this, row, v); }

// A row past the end reads as Null. Text views point into text_, so a later set or releaseMemory
// can invalidate them.
CellView Column::at(size_t row) const {
  CellView c;
  if (row >= tags_.size()) return c;
  c.kind = static_cast<CellKind>(tags_[row]);
  switch (c.kind) {
    case CellKind::Bool: c.b = slots_[row] != 0; break;
    case CellKind::Number: __builtin_memcpy(&c.num, &slots_[row], sizeof c.num); break;
    case CellKind::String:
    case CellKind::Complex: c.text = std::string_view(text_).substr(slots_[row], lens_[row]); break;
    default: break;
  }
  return c;
}

CellKind Column::firstKind() const {
  for (uint8_t t : tags_)
    if (t != static_cast<uint8_t>(CellKind::Null)) return static_cast<CellKind>(t);
  return CellKind::Null;
}

bool Column::mixedKinds() const {
  uint8_t first = 0;
  for (uint8_t t : tags_) {
    if (t == 0) continue;
    if (!first) {
      first = t;
    } else if (t != first) {
      return true;
    }
  }
  return false;
}

void Column::reserve(size_t rows, size_t textBytes) {
  tags_.reserve(rows);
  slots_.reserve(rows);
  lens_.reserve(rows);
  text_.reserve(textBytes);
}

void Column::releaseMemory() {
  // Swapping with an empty temporary gives the capacity back, which clear() would not.
  std::vector<uint8_t>().swap(tags_);
  std::vector<uint64_t>().swap(slots_);
  std::vector<uint32_t>().swap(lens_);
  std::string().swap(text_);
}

void RowColumns::reserveColumn(Column& c) const {
  // Text room from the texts seen so far in this column, per row.
  size_t seen = c.size();
  size_t bytes = 0;
  for (size_t i = 0; i < seen; i++) bytes += c.at(i).text.size();
  // Average text per row plus one: 10 bytes over 4 rows give 10 / 4 + 1 = 3, so 1000 expected rows
  // reserve 3000 bytes.
  size_t perRow = seen ? bytes / seen + 1 : 0;
  c.reserve(reserve_, perRow * reserve_);
}

void RowColumns::reserve(size_t rows) {
  reserve_ = rows;
  for (auto& c : cols_) reserveColumn(*c);
}

void RowColumns::finish(size_t rows) {
  rows_ = rows;
  for (auto& c : cols_) c->padTo(rows);
}

bool CompactJSON(const json::Value& v, std::string* out) {
  auto r = json::WriteSorted(v);
  if (!r.ok()) return false;
  *out = std::move(*r);
  return true;
}

bool CompactJSON(json::DocValue v, std::string* out) {
  json::WriteOptions o;
  o.sortKeys = true;
  out->clear();
  return !json::AppendDocValue(*out, v, o);
}

}  // namespace gframer
