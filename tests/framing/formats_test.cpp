// The converters of answers that are not JSON, on the cases a table shows
// best: each input and the JSON text (or the error) it becomes.
#include <gtest/gtest.h>

#include <string>

#include "framing/formats/convert.h"
#include "framing/formats/csv.h"
#include "framing/formats/ndjson.h"
#include "framing/formats/xml.h"

namespace formats {
namespace {

// Folds success and failure into one string, so a table's want column can hold either the JSON or
// "error: " and the message.
std::string outcome(const base::Result<std::string>& r) { return r.ok() ? *r : "error: " + r.error().Message(); }

TEST(Csv, ReadsRfc4180AndTypesColumns) {
  struct Case {
    std::string text;
    CsvOptions options;
    std::string want;
  };
  CsvOptions noHeader;
  noHeader.header = false;
  CsvOptions semicolon;
  semicolon.delimiter = ';';
  // The comment mark may be longer than one character. The line "// note" is dropped before the
  // header is read, so "x;y" names the columns.
  semicolon.comment = "//";
  // A missing cell and an empty one differ: in "a\n1,2\n3\n" the second row has no c2 key at all,
  // while the empty cell after "1," is null. Extra cells and blank header names are named by
  // position (c2, c3); a repeated header name gets a number (a_2).
  const Case cases[] = {
      {"a,b\n1,x\n", {}, R"([{"a":1,"b":"x"}])"},
      {"a,b\r\n1,2\r\n", {}, R"([{"a":1,"b":2}])"},
      // One text cell makes the column text; numbers keep their digits.
      {"n\n1\n007\n", {}, R"([{"n":"1"},{"n":"007"}])"},
      {"n\n-1.5e3\n2\n", {}, R"([{"n":-1.5e3},{"n":2}])"},
      {"b\nTrue\nfalse\n", {}, R"([{"b":true},{"b":false}])"},
      {"q\n\"a,\"\"b\"\"\nc\"\n", {}, R"([{"q":"a,\"b\"\nc"}])"},
      {"a,b\n\n1,\n", {}, R"([{"a":1,"b":null}])"},
      {"a\n1,2\n3\n", {}, R"([{"a":1,"c2":2},{"a":3}])"},
      {"a,a,\n1,2,3\n", {}, R"([{"a":1,"a_2":2,"c3":3}])"},
      {"1,2\n", noHeader, R"([{"c1":1,"c2":2}])"},
      {"// note\nx;y\n1;2\n", semicolon, R"([{"x":1,"y":2}])"},
      {"a\n", {}, "[]"},
      {"\xEF\xBB\xBF" "a\n1\n", {}, R"([{"a":1}])"},
      {"", {}, "[]"},
      {"a\n\"open\n", {}, "error: invalid csv: unterminated quoted field starting on line 2"},
      {"a\n\"x\"y\n", {}, "error: invalid csv: unexpected character after a closing quote on line 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(CsvToJson(c.text, c.options)), c.want) << c.text;
}

TEST(Ndjson, OneRowPerLineAndBadLinesByNumber) {
  struct Case {
    std::string text;
    NdjsonOptions options;
    std::string want;
  };
  // Each line contributes what the selector finds: the list [1,2] adds two rows, the line with
  // only b adds none, and {"c":4} adds one.
  NdjsonOptions select{"a"};
  NdjsonOptions skip;
  skip.skipInvalidLines = true;
  const Case cases[] = {
      {"{\"a\":1}\n\n{\"a\":2}", {}, R"([{"a":1},{"a":2}])"},
      {"{\"a\":[1,2]}\n{\"b\":3}\n{\"a\":{\"c\":4}}\n", select, R"([1,2,{"c":4}])"},
      {"{\"a\":1}\nnope\n", {}, "error: invalid ndjson on line 2: "},
      {"{\"a\":1}\nnope\n{\"a\":3}\n", skip, R"([{"a":1},{"a":3}] skipped 1)"},
  };
  for (const auto& c : cases) {
    auto r = NdjsonToJson(c.text, c.options);
    std::string got = r.ok() ? r->json + (r->skippedLines ? " skipped " + std::to_string(r->skippedLines) : "")
                             : "error: " + r.error().Message();
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.text;
  }
}

TEST(Xml, ElementsAttributesTextAndRepeats) {
  struct Case {
    std::string text;
    std::string rowPath;
    std::string want;
  };
  std::string deep;
  // Wrapping from the inside out keeps every tag closed, so the depth of 300 is the only thing
  // wrong with this document.
  for (int i = 0; i < 300; ++i) deep = "<d>" + deep + "</d>";
  const Case cases[] = {
      {"<r><a>1</a><a>2</a><b x=\"y\">t</b><c/></r>", "",
       R"({"r":{"a":["1","2"],"b":{"@x":"y","#text":"t"},"c":null}})"},
      {"<f xmlns:atom=\"urn:a\"><atom:link href=\"h\"/></f>", "", R"({"f":{"atom:link":{"@href":"h"}}})"},
      {"<l><i n=\"1\"/><x/><i n=\"2\"/></l>", "//i", R"([{"@n":"1"},{"@n":"2"}])"},
      {"<l><i>a</i></l>", "/l/i/text()", R"(["a"])"},
      {"<l/>", "count(//i)", "error: xmlRowPath \"count(//i)\" selects a value, not nodes"},
      {"<l/>", "//[", "error: invalid xmlRowPath \"//[\""},
      {"<r><a></r>", "", "error: invalid xml on line 1: "},
      // Deeper than libxml2 nests.
      {deep, "", "error: invalid xml on line 1: Excessive depth"},
  };
  for (const auto& c : cases) {
    // With an empty row path the whole document is converted under its root's name; with a path
    // each match becomes a list entry without the element's own name.
    std::string got = outcome(XmlToJson(c.text, XmlOptions{c.rowPath}));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.text;
  }
}

TEST(ResponseType, NamesAndContentTypes) {
  // An explicit name wins over the content type, as tsv does over text/csv. With auto the content
  // type decides, whatever its case or parameters such as charset.
  EXPECT_EQ(ResponseTypeNamed("", ""), ResponseType::Json);
  EXPECT_EQ(ResponseTypeNamed("tsv", "text/csv"), ResponseType::Tsv);
  EXPECT_EQ(ResponseTypeNamed("auto", "text/csv; charset=utf-8"), ResponseType::Csv);
  EXPECT_EQ(ResponseTypeNamed("auto", "application/x-ndjson"), ResponseType::Ndjson);
  EXPECT_EQ(ResponseTypeNamed("auto", "application/atom+xml"), ResponseType::Xml);
  EXPECT_EQ(ResponseTypeNamed("auto", "Text/XML"), ResponseType::Xml);
  EXPECT_EQ(ResponseTypeNamed("auto", "application/json"), ResponseType::Json);
  // An unknown name gives no type instead of falling back to Json, so a caller can tell it from an
  // empty name.
  EXPECT_EQ(ResponseTypeNamed("yaml", ""), std::nullopt);
}

}  // namespace
}  // namespace formats
