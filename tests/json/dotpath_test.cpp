/*
 * Checks lookups by dotted path in raw JSON text. One shared document is queried with a table of
 * paths, comparing whether something was found and the text it gives. Further tests look at arrays
 * as the root, at the kind of a result, and at broken texts.
 */
#include "json/dotpath.h"

#include <gtest/gtest.h>

namespace {

// Spacing matters: a matched object or array is returned as it stands here.
const char* kDoc = R"({
  "headers": {"B": "2", "A": "1"},
  "name": "{\"a\":1}",
  "n": 42, "f": 1.5, "e": 1e3, "big": 12345678901234567890, "tiny": 1e-7,
  "t": true, "z": null,
  "items": [{"id": 1, "tags": ["x"]}, {"id": 2}, {"other": 3}],
  "a.b": "dotted", "we*rd": "star", "k\u00e9y": "escaped key",
  "nested": {"list": [[1, 2], [3]]}
})";

struct Case {
  const char* path;
  bool exists;
  const char* text;
};

TEST(DotPathTest, Lookups) {
  // A # at the end counts elements, and before another step it collects: items.#.id gives [1,2],
  // leaving out the element without an id. A backslash makes a dot or star literal.
  const Case cases[] = {
      {"headers", true, R"({"B": "2", "A": "1"})"},
      {"headers.A", true, "1"},
      {"$.headers", false, ""},
      {"name", true, R"({"a":1})"},
      {"n", true, "42"},
      {"f", true, "1.5"},
      {"e", true, "1000"},
      {"big", true, "12345678901234567890"},
      {"tiny", true, "0.0000001"},
      {"t", true, "true"},
      {"z", true, ""},
      {"missing", false, ""},
      {"items.#", true, "3"},
      {"items.1.id", true, "2"},
      {"items.5", false, ""},
      {"items.#.id", true, "[1,2]"},
      {"items.#.tags.#", true, "[1]"},
      {"items.0.tags.0", true, "x"},
      {"head*.B", true, "2"},
      {"heade?s.A", true, "1"},
      {"a\\.b", true, "dotted"},
      {"we\\*rd", true, "star"},
      {"we\\*r", false, ""},
      {"k\xC3\xA9y", true, "escaped key"},
      {"nested.list.1.0", true, "3"},
      {"nested.list.#.#", true, "[2,1]"},
      {"n.x", false, ""},
      {"#", false, ""},
  };
  for (const auto& c : cases) {
    auto r = json::GetPath(kDoc, c.path);
    // Checked apart from the text, because a null and a missing member both give empty text.
    EXPECT_EQ(r.exists, c.exists) << c.path;
    EXPECT_EQ(r.text(), c.text) << c.path;
  }
}

TEST(DotPathTest, RootArrayAndKinds) {
  auto r = json::GetPath("[10, [1], {\"a\":null}]", "2.a");
  EXPECT_TRUE(r.exists);
  EXPECT_EQ(r.kind, json::Kind::Null);
  EXPECT_EQ(json::GetPath("[10, [1]]", "#").text(), "2");
  EXPECT_EQ(json::GetPath("[10, [1]]", "1").kind, json::Kind::Array);
}

TEST(DotPathTest, MalformedTextNeverReadsOutOfBounds) {
  // No result is asserted: the test passes when all 9 * 6 lookups, and the conversion of their
  // results to text, return.
  const char* bad[] = {"{", "{\"a\"", "{\"a\":", "[1,", "\"", "{\"a\":\"x", "[[[", "{\"a\" 1}", ""};
  for (const char* t : bad) {
    for (const char* p : {"a", "0", "#", "#.a", "*", "a.b"}) {
      auto r = json::GetPath(t, p);
      (void)r.text();
    }
  }
}

}  // namespace
