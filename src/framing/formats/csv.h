// CSV and TSV answers (RFC 4180: quoted fields, doubled quotes inside them,
// line breaks inside quotes, CRLF or LF) turned into the JSON text of a list
// of row objects, so that the JSON framer frames them like any JSON answer.
//
// A small reader of our own rather than libcsv: it walks the text twice in
// place (once to type the columns, once to write the rows) without copying
// fields, and reports line numbers in its errors. fuzz/csv exercises it.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace formats {

struct CsvOptions {
  char delimiter = ',';
  // false: there is no header row and the columns are named c1, c2, ...
  bool header = true;
  // Lines that begin with this text are skipped (empty: none).
  std::string comment;
  // Columns that stay text whatever they hold, because a field override
  // types them (so "007" keeps its zeros when asked for as text).
  std::set<std::string, std::less<>> textColumns;
};

// The JSON text [{"name": value, ...}, ...]. A column whose every non-empty
// cell is a JSON number holds numbers, one whose every non-empty cell is
// true or false (any letter case) holds booleans; the others hold text. An
// empty cell is null; blank lines are skipped; a row with fewer cells than
// the header leaves the rest out, one with more names the extra columns
// c<position>. Fails on an unterminated quote or a character after a
// closing quote, naming the line.
base::Result<std::string> CsvToJson(std::string_view text, const CsvOptions& options);

}  // namespace formats
