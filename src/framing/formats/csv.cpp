/*
 * Turns delimited text into a JSON list of row objects by reading it twice. The first pass takes
 * the column names and settles one kind per column, the second writes each cell by that kind. Both
 * passes use a Reader with the same options, so records and cell positions agree between them.
 * Cells are views into the input, which must outlive them, and a Reader's error has to be checked
 * once its loop ends.
 */
#include "framing/formats/csv.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "base/answer_budget.h"
#include "base/format.h"
#include "base/strings.h"
#include "json/write.h"

namespace formats {
namespace {

// When escapes is false, raw is already the cell's final text and can be used without a copy.
struct Cell {
  std::string_view raw;  // between the quotes for a quoted cell
  bool escapes = false;  // holds doubled quotes
};

// Walks the records of a text in place.
class Reader {
 public:
  // The options are held by reference and must outlive the reader.
  Reader(std::string_view text, const CsvOptions& o) : text_(text), o_(o) {}

  // The next record's cells; false at the end or on an error (error()).
  bool Next(std::vector<Cell>& cells) {
    cells.clear();
    skipBlankAndComments();
    if (p_ >= text_.size()) return false;
    line_ = nextLine_;
    for (;;) {
      Cell c;
      if (p_ < text_.size() && text_[p_] == '"') {
        size_t startLine = nextLine_;
        // p_ stays on the first character after the opening quote while i looks for the closing
        // one. For "a""b" the cell is a""b with escapes set.
        size_t i = ++p_;
        for (;;) {
          if (i >= text_.size()) {
            err_ = base::Errorf("invalid csv: unterminated quoted field starting on line %d", startLine);
            return false;
          }
          char ch = text_[i];
          // Line breaks inside quotes are data, but they still count, so that later errors name
          // the right line.
          if (ch == '\n') ++nextLine_;
          if (ch == '"') {
            if (i + 1 < text_.size() && text_[i + 1] == '"') {
              c.escapes = true;
              i += 2;
              continue;
            }
            break;
          }
          ++i;
        }
        c.raw = text_.substr(p_, i - p_);
        p_ = i + 1;
        // Only a delimiter, a line end or the end of the text may follow a closing quote; "a"b is
        // an error.
        if (p_ < text_.size() && text_[p_] != o_.delimiter && !atLineEnd()) {
          err_ = base::Errorf("invalid csv: unexpected character after a closing quote on line %d", nextLine_);
          return false;
        }
      } else {
        size_t i = p_;
        while (i < text_.size() && text_[i] != o_.delimiter && text_[i] != '\n') ++i;
        size_t end = i;
        // A carriage return is dropped only before a line feed or at the end of the text;
        // elsewhere it stays part of the cell.
        if (end > p_ && text_[end - 1] == '\r' && (end == text_.size() || text_[end] == '\n'))
          --end;
        c.raw = text_.substr(p_, end - p_);
        p_ = end;
      }
      cells.push_back(c);
      // Another cell follows every delimiter, so a record "a," has two cells, the second one
      // empty, even at the end of the text.
      if (p_ < text_.size() && text_[p_] == o_.delimiter) {
        ++p_;
        continue;
      }
      // End of the record.
      if (p_ < text_.size() && text_[p_] == '\r') ++p_;
      if (p_ < text_.size() && text_[p_] == '\n') {
        ++p_;
        ++nextLine_;
      }
      return true;
    }
  }

  const base::Error& error() const { return err_; }
  size_t line() const { return line_; }

 private:
  bool atLineEnd() const {
    return text_[p_] == '\n' || (text_[p_] == '\r' && (p_ + 1 == text_.size() || text_[p_ + 1] == '\n'));
  }
  void skipBlankAndComments() {
    while (p_ < text_.size()) {
      std::string_view rest = text_.substr(p_);
      // This runs only between records, so a blank line or a comment prefix inside a quoted cell
      // is kept as data.
      bool comment = !o_.comment.empty() && rest.substr(0, o_.comment.size()) == o_.comment;
      if (!comment && rest[0] != '\n' && !(rest[0] == '\r' && (rest.size() == 1 || rest[1] == '\n'))) return;
      size_t nl = rest.find('\n');
      p_ = nl == std::string_view::npos ? text_.size() : p_ + nl + 1;
      ++nextLine_;
    }
  }

  std::string_view text_;
  const CsvOptions& o_;
  size_t p_ = 0;
  size_t nextLine_ = 1;
  size_t line_ = 1;
  base::Error err_;
};

std::string unescape(const Cell& c) {
  if (!c.escapes) return std::string(c.raw);
  std::string out;
  out.reserve(c.raw.size());
  for (size_t i = 0; i < c.raw.size(); ++i) {
    out.push_back(c.raw[i]);
    if (c.raw[i] == '"') ++i;  // the second of a doubled quote
  }
  return out;
}

// The JSON number grammar, and a value a double holds.
bool isJsonNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // After a leading zero no more digits are taken, so "007" stops at index 1, fails the length
  // test below and stays text.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  if (i != s.size()) return false;
  double d = 0;
  // The grammar alone would accept 1e999, but from_chars reports it as out of range, so such a
  // column becomes text.
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  return r.ec == std::errc() && std::isfinite(d);
}

int boolValue(std::string_view s) {  // 1 true, 0 false, -1 neither
  if (base::EqualFoldASCII(s, "true")) return 1;
  if (base::EqualFoldASCII(s, "false")) return 0;
  return -1;
}

enum class ColumnKind { Unknown, Number, Bool, Text };

// A kind only moves from Unknown to Number or Bool, and from there to Text, which is final. Empty
// cells change nothing, and 1 followed by true gives Text.
ColumnKind widen(ColumnKind k, const Cell& c) {
  if (k == ColumnKind::Text || c.raw.empty()) return k;
  // A cell holding a quote character can be neither number nor boolean. Quoting alone does not
  // force text: "12" in quotes still counts as a number.
  if (c.escapes) return ColumnKind::Text;
  if ((k == ColumnKind::Unknown || k == ColumnKind::Number) && isJsonNumber(c.raw)) return ColumnKind::Number;
  if ((k == ColumnKind::Unknown || k == ColumnKind::Bool) && boolValue(c.raw) >= 0) return ColumnKind::Bool;
  return ColumnKind::Text;
}

std::string positionalName(size_t i) { return "c" + std::to_string(i + 1); }

}  // namespace

base::Result<std::string> CsvToJson(std::string_view text, const CsvOptions& options) {
  // Spreadsheet exports often begin with a byte order mark.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<Cell> cells;
  std::vector<std::string> names;
  std::vector<ColumnKind> kinds;
  bool headerRead = !options.header;
  size_t dataStart = 0;

  // First pass: the header and the kind of every column.
  {
    Reader r(text, options);
    while (r.Next(cells)) {
      base::CheckAnswer();
      if (!headerRead) {
        headerRead = true;
        for (size_t i = 0; i < cells.size(); ++i) {
          std::string n = unescape(cells[i]);
          if (n.empty()) n = positionalName(i);
          for (size_t j = 0; j < names.size(); ++j)
            if (names[j] == n) n += "_" + std::to_string(i + 1);
          names.push_back(std::move(n));
        }
        ++dataStart;
        continue;
      }
      if (cells.size() > kinds.size()) kinds.resize(cells.size(), ColumnKind::Unknown);
      for (size_t i = 0; i < cells.size(); ++i) kinds[i] = widen(kinds[i], cells[i]);
    }
    // The first pass reads to the end, so a syntax error is returned before any output is built.
    if (r.error()) return r.error();
  }
  // Rows wider than the header get names here: with header a,b and a row of three cells the third
  // is c3. After the resize below, names and kinds have equal length, which keeps keys[i] and
  // kinds[i] in range in the second pass.
  for (size_t i = names.size(); i < kinds.size(); ++i) names.push_back(positionalName(i));
  kinds.resize(names.size(), ColumnKind::Unknown);
  // Has to follow the naming above, so that an override can also refer to a column such as c3.
  for (size_t i = 0; i < names.size(); ++i)
    if (options.textColumns.count(names[i])) kinds[i] = ColumnKind::Text;

  // Second pass: the rows, with each member's key encoded once.
  std::vector<std::string> keys;
  for (const auto& n : names) {
    std::string k;
    json::AppendString(k, n);
    keys.push_back(k + ":");
  }
  std::string out = "[";
  out.reserve(text.size() + text.size() / 2);
  Reader r(text, options);
  size_t record = 0;
  bool firstRow = true;
  while (r.Next(cells)) {
    base::CheckAnswer();
    // dataStart is 1 with a header record and 0 without, so only the header is passed over.
    if (record++ < dataStart) continue;
    out += firstRow ? "{" : ",{";
    firstRow = false;
    bool firstCell = true;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (!firstCell) out += ',';
      firstCell = false;
      out += keys[i];
      const Cell& c = cells[i];
      // Tested before the kind, so an empty cell is null in text columns too, and so is a quoted
      // empty one.
      if (c.raw.empty()) {
        out += "null";
      } else if (kinds[i] == ColumnKind::Number) {
        // The cell passed the JSON number grammar, so its characters are copied as they are and
        // 1.10 keeps its last zero.
        out.append(c.raw);
      } else if (kinds[i] == ColumnKind::Bool) {
        // A -1 would print as true, but widen turns a column with such a cell into Text, so it
        // does not get here.
        out += boolValue(c.raw) ? "true" : "false";
      } else if (c.escapes) {
        json::AppendString(out, unescape(c));
      } else {
        json::AppendString(out, c.raw);
      }
    }
    out += '}';
  }
  if (r.error()) return r.error();
  out += ']';
  return out;
}

}  // namespace formats
