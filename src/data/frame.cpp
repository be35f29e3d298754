/*
 * Implements a table stored by column: row operations fan out to one call per field, and row reads
 * gather the cells back in field order. Field pointers may be null; operations on whole columns
 * skip a null one, while access by index goes through fieldAt, which throws for it. Row operations
 * do not compare column lengths. RowLen does that on demand, and FilterRowsByField and StringTable
 * call it before they walk the rows.
 */
#include "data/frame.h"

#include <algorithm>

#include "base/format.h"

namespace data {

// Returns a mutable field from a const method: the frame's constness does not reach through the
// shared pointers, so readers and writers can share this one check.
Field& Frame::fieldAt(size_t i) const {
  if (i >= Fields.size() || !Fields[i])
    throw ContractViolation(base::Sprintf("frame has no field at index %d", i));
  return *Fields[i];
}

namespace {
// Fewer values than fields is accepted. With three fields and two values the first two columns are
// touched and the third is left alone, so an append then makes it one row shorter.
void checkCount(size_t values, size_t fields) {
  if (values > fields)
    throw ContractViolation(
        base::Sprintf("row operation given %d values but the frame has %d fields", values, fields));
}
}  // namespace

void Frame::AppendRow(const std::vector<Value>& values) {
  // Checked ahead of the loop so that surplus values throw before a column has changed.
  checkCount(values.size(), Fields.size());
  for (size_t k = 0; k < values.size(); ++k) fieldAt(k).Append(values[k]);
}
void Frame::InsertRow(size_t i, const std::vector<Value>& values) {
  checkCount(values.size(), Fields.size());
  for (size_t k = 0; k < values.size(); ++k) fieldAt(k).Insert(i, values[k]);
}
void Frame::SetRow(size_t i, const std::vector<Value>& values) {
  checkCount(values.size(), Fields.size());
  for (size_t k = 0; k < values.size(); ++k) fieldAt(k).Set(i, values[k]);
}
void Frame::DeleteRow(size_t i) {
  for (auto& f : Fields) if (f) f->Delete(i);
}
void Frame::Extend(long n) {
  for (auto& f : Fields) if (f) f->Extend(n);
}
void Frame::SetRowCapacity(long n) {
  for (auto& f : Fields) if (f) f->Grow(n);
}
void Frame::Clear() {
  for (auto& f : Fields) if (f) f->Clear();
}
std::vector<Value> Frame::RowCopy(size_t i) const {
  std::vector<Value> row;
  row.reserve(Fields.size());
  // Values come out in field order, the layout AppendRow takes, so a copied row can go straight
  // into a frame made by EmptyCopy.
  for (size_t k = 0; k < Fields.size(); ++k) row.push_back(fieldAt(k).CopyAt(i));
  return row;
}

size_t Frame::Rows() const {
  if (Fields.empty() || !Fields[0]) return 0;
  return Fields[0]->Len();
}

base::Result<size_t> Frame::RowLen() const {
  // A frame without fields has zero rows and is not an error.
  if (Fields.empty()) return size_t(0);
  size_t first = 0;
  for (size_t i = 0; i < Fields.size(); ++i) {
    if (!Fields[i]) return base::Errorf("frame's field at index %v is nil", i);
    size_t n = Fields[i]->Len();
    // Column 0 sets the reference length; lengths 3, 3, 2 fail at index 2.
    if (i == 0) first = n;
    else if (n != first)
      return base::Errorf("frame has different field lengths, field 0 is len %v but field %v is len %v",
                          first, i, n);
  }
  return first;
}

FramePtr Frame::EmptyCopy() const {
  auto out = std::make_shared<Frame>(Name);
  out->RefID = RefID;
  out->Fields.reserve(Fields.size());
  for (const auto& f : Fields) {
    // A null slot stays null so that field indices mean the same in the copy as in the source.
    if (!f) { out->Fields.push_back(nullptr); continue; }
    auto nf = std::make_shared<Field>(f->Name, f->Labels ? f->Labels->Copy() : data::Labels(),
                                      MakeVector(f->Type(), 0));
    out->Fields.push_back(std::move(nf));
  }
  return out;
}

// Copies the rows whose value in one field passes pred into a new frame, leaving this one
// unchanged. An error from pred ends the scan and drops the partial result, whereas a bad fieldIdx
// throws.
base::Result<FramePtr> Frame::FilterRowsByField(
    size_t fieldIdx, const std::function<base::Result<bool>(const Value&)>& pred) const {
  FramePtr out = EmptyCopy();
  auto rows = RowLen();
  // Fails on a null field or uneven columns, so past this point RowCopy finds a cell in every
  // column for each r.
  if (!rows) return rows.error();
  const Field& f = fieldAt(fieldIdx);
  for (size_t r = 0; r < *rows; ++r) {
    auto keep = pred(f.At(r));
    if (!keep) return keep.error();
    if (*keep) out->AppendRow(RowCopy(r));
  }
  return out;
}

std::vector<size_t> Frame::TypeIndices(const std::vector<FieldType>& types) const {
  std::vector<size_t> out;
  for (size_t i = 0; i < Fields.size(); ++i) {
    if (!Fields[i]) continue;
    // Types match exactly: asking for Float64 does not find a *float64 column, so list both twins
    // to get both.
    if (std::find(types.begin(), types.end(), Fields[i]->Type()) != types.end()) out.push_back(i);
  }
  return out;
}

std::pair<FieldPtr, int> Frame::FieldByName(std::string_view name) const {
  for (size_t i = 0; i < Fields.size(); ++i)
    if (Fields[i] && Fields[i]->Name == name) return {Fields[i], int(i)};
  return {nullptr, -1};
}

base::Error Frame::SetFieldNames(const std::vector<std::string>& names) {
  // One name per field is required, and a mismatch returns before a name has changed.
  if (names.size() != Fields.size())
    return base::Errorf("can not set field names, number of names %v does not match frame field length %v",
                        names.size(), Fields.size());
  for (size_t i = 0; i < names.size(); ++i) fieldAt(i).Name = names[i];
  return {};
}

void Frame::AppendNotices(const std::vector<Notice>& notices) {
  // Metadata is created on first need. If the pointer is shared with another frame, the added
  // notices show up there too.
  if (!Meta) Meta = std::make_shared<FrameMeta>();
  Meta->Notices.insert(Meta->Notices.end(), notices.begin(), notices.end());
}

std::pair<FrameType, FrameTypeVersion> Frame::TypeInfo() const {
  if (!Meta) return {FrameType(), FrameTypeVersion{}};
  return {Meta->Type, Meta->TypeVersion};
}

namespace {

std::string cellText(const Field& f, size_t row) {
  // Tested first so that ConcreteAt is asked only about cells that hold a value.
  if (f.NilAt(row)) return "null";
  return ValueToString(f.ConcreteAt(row).first);
}

// Renders rows of cells (each possibly multi-line) as a bordered table.
std::string renderTable(const std::vector<std::vector<std::string>>& rows, size_t headerRows) {
  if (rows.empty()) return "";
  auto split = [](const std::string& s) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Runs one step past the end to flush the last line: "a\nb" gives two lines and an empty
    // string gives one empty line.
    for (size_t i = 0; i <= s.size(); ++i)
      if (i == s.size() || s[i] == '\n') { lines.push_back(s.substr(start, i - start)); start = i + 1; }
    return lines;
  };
  // The first row fixes the column count, so the other rows need at least as many cells.
  size_t cols = rows[0].size();
  std::vector<size_t> width(cols, 0);
  // A column is as wide as its longest single line, counted in bytes.
  for (const auto& r : rows)
    for (size_t c = 0; c < cols; ++c)
      for (const auto& l : split(r[c])) width[c] = std::max(width[c], l.size());
  auto border = [&] {
    std::string b = "+";
    for (size_t c = 0; c < cols; ++c) b += std::string(width[c] + 2, '-') + "+";
    return b + "\n";
  };
  std::string out = border();
  for (size_t ri = 0; ri < rows.size(); ++ri) {
    std::vector<std::vector<std::string>> cells;
    // The tallest cell sets the row height; shorter cells are filled up with blank lines.
    size_t h = 1;
    for (const auto& c : rows[ri]) { cells.push_back(split(c)); h = std::max(h, cells.back().size()); }
    for (size_t line = 0; line < h; ++line) {
      out += "|";
      for (size_t c = 0; c < cols; ++c) {
        std::string t = line < cells[c].size() ? cells[c][line] : "";
        out += " " + t + std::string(width[c] - t.size(), ' ') + " |";
      }
      out += "\n";
    }
    // Draws a rule under the header and under the last row. When the header is the last row, both
    // tests hold at once and one rule is drawn.
    if (ri + 1 == headerRows || ri + 1 == rows.size()) out += border();
  }
  return out;
}

}  // namespace

base::Result<std::string> Frame::StringTable(int maxFields, int maxRows) const {
  // The last column of a cut table goes to the "...+N field..." note, so a limit of 1 would leave
  // no room for a field.
  if (maxFields == 1)
    return base::Errorf("maxFields must be less than 0 (unlimited) or greather than 2, got %v", maxFields);
  auto rl = RowLen();
  if (!rl) return rl.error();
  size_t rows = *rl;
  std::string out = base::Sprintf("Name: %v\n", Name);
  out += base::Sprintf("Dimensions: %v Fields by %v Rows\n", Fields.size(), rows);
  if (Fields.empty()) return out;
  size_t shown = Fields.size();
  bool truncated = false;
  if (maxFields > 0 && size_t(maxFields) < Fields.size()) {
    // With 10 fields and a limit of 4, three fields are shown and the note reads "...+7 field...".
    shown = size_t(maxFields) - 1;
    truncated = true;
  }
  std::vector<std::vector<std::string>> table;
  std::vector<std::string> header;
  for (size_t i = 0; i < shown; ++i) {
    // RowLen has already failed on null fields, so this dereference and the one in the row loop
    // are valid.
    const Field& f = *Fields[i];
    header.push_back(base::Sprintf("Name: %v\nLabels: %s\nType: %s", f.Name,
                                   f.Labels ? f.Labels->String() : std::string(), FieldTypeString(f.Type())));
  }
  if (truncated) header.push_back(base::Sprintf("...+%v field...", Fields.size() - shown));
  table.push_back(header);
  size_t showRows = rows;
  bool rowsTruncated = false;
  // Zero prints the header alone and a negative limit prints every row. A positive limit below the
  // row count gives up its last line to dots: 100 rows with a limit of 5 show 4 rows and one "..."
  // row.
  if (maxRows == 0) showRows = 0;
  else if (maxRows > 0 && size_t(maxRows) < rows) { showRows = size_t(maxRows) - 1; rowsTruncated = true; }
  for (size_t r = 0; r < showRows; ++r) {
    std::vector<std::string> line;
    for (size_t i = 0; i < shown; ++i) line.push_back(cellText(*Fields[i], r));
    if (truncated) line.push_back("...");
    table.push_back(line);
  }
  if (rowsTruncated) table.push_back(std::vector<std::string>(header.size(), "..."));
  return out + renderTable(table, 1);
}

bool operator==(const Frame& a, const Frame& b) {
  if (a.Name != b.Name || a.RefID != b.RefID || a.Fields.size() != b.Fields.size()) return false;
  // Presence is compared before content, so two absent values are equal and a null pointer is not
  // dereferenced. The fields below follow the same pattern.
  if (bool(a.Meta) != bool(b.Meta) || (a.Meta && !(*a.Meta == *b.Meta))) return false;
  for (size_t i = 0; i < a.Fields.size(); ++i) {
    if (bool(a.Fields[i]) != bool(b.Fields[i])) return false;
    if (a.Fields[i] && !(*a.Fields[i] == *b.Fields[i])) return false;
  }
  return true;
}

std::string TimeSeriesTypeString(TimeSeriesType t) {
  switch (t) {
    case TimeSeriesType::Long: return "long";
    case TimeSeriesType::Wide: return "wide";
    default: return "not";
  }
}

}  // namespace data
