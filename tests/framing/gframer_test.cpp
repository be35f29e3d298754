/*
 * Pins down how gframer::ToDataFrame turns a parsed JSON value into one frame: which columns
 * arise, in what order, with what type and null rows. Each table case goes from JSON text through
 * json::Parse and FrameBuildOptions into a frame, which framingtest::FrameText renders for
 * comparison with the expected line. Two further tests inspect the frame directly for what that
 * rendering does not show. The tests share no state, so a case can be added or moved on its own.
 */
#include "framing/gframer/gframer.h"

#include <gtest/gtest.h>

#include "frame_text.h"
#include "json/parse.h"

namespace {

using gframer::ColumnSelector;

// One row of the table. A selector is positional: path, alias, type and, for timestamp, a layout
// written as Go's reference date, so {"t", "", "timestamp", "20060102"} reads the number 20240102
// as 2 January 2024.
struct Case {
  const char* name;
  const char* json;
  std::vector<ColumnSelector> columns;
  // An override on title alone leaves id and state in the frame, whereas columns lists the ones to
  // build.
  std::vector<ColumnSelector> overrides;
  const char* want;
  int flatten = 0;  // FlattenLevels
};

TEST(GframerTest, ShapesAndConversions) {
  // With flatten 1, {"a":{"b":{"c":1},"d":2}} gives a.b holding the text {"c":1}; 32 goes down to
  // a.b.c. Where a key and a flattened path spell the same name they share one column and the
  // later value wins: "a.b":1 followed by the object's b leaves 2. When nothing matches the
  // selectors, the frame still has one null text column named after the frame.
  const Case cases[] = {
      {"scalar", "42", {}, {}, "v *float64 [42]"},
      {"null", "null", {}, {}, "v *string [null]"},
      {"empty list", "[]", {}, {}, ""},
      {"all null", "[null,null]", {}, {}, "v *string [null null]"},
      {"scalars", "[1,null,3]", {}, {}, "v *float64 [1 null 3]"},
      {"lists", "[[1],null]", {}, {}, "v *string [[1] null]"},
      // Columns in the order keys first appear, across the rows.
      {"rows", R"([{"b":1,"a":"x"},{"b":2,"c":true}])", {}, {},
       "b *float64 [1 2] | a *string [x null] | c *bool [null true]"},
      {"rows first seen", R"([{"id":1,"title":"t"},{"state":"open","id":2}])", {}, {{"title", "", "string", ""}},
       "id *float64 [1 2] | title *string [t null] | state *string [null open]"},
      {"complex column", R"([{"a":{"x":1}},{"a":null}])", {}, {}, R"(a *string [{"x":1} null])"},
      {"object", R"({"z":[1,2],"y":"t"})", {}, {}, "z *string [[1,2]] | y *string [t]"},
      // Flattening nested objects into parent.child columns.
      {"flatten rows", R"([{"labels":{"alertname":"A","sev":"p1"},"id":1},{"id":2,"labels":{"alertname":"B","team":"x"}}])",
       {}, {}, "labels.alertname *string [A B] | labels.sev *string [p1 null] | id *float64 [1 2] | labels.team *string [null x]",
       1},
      {"flatten one level", R"([{"a":{"b":{"c":1},"d":2}}])", {}, {}, R"(a.b *string [{"c":1}] | a.d *float64 [2])", 1},
      {"flatten every level", R"([{"a":{"b":{"c":1},"d":2}}])", {}, {}, "a.b.c *float64 [1] | a.d *float64 [2]", 32},
      {"flatten object", R"({"status":{"cluster":{"name":"c"}},"v":1})", {}, {},
       "status.cluster.name *string [c] | v *float64 [1]", 2},
      {"flatten empty object", R"([{"a":{},"b":1}])", {}, {}, "b *float64 [1]", 1},
      {"flatten override", R"([{"labels":{"n":"5"}}])", {}, {{"labels.n", "", "number", ""}},
       "labels.n *float64 [5]", 1},
      {"flatten keeps lists", R"([{"a":[{"x":1}]}])", {}, {}, R"(a *string [[{"x":1}]])", 1},
      {"flatten name made twice", R"([{"a.b":1,"a":{"b":2}}])", {}, {}, "a.b *float64 [2]", 1},
      {"flatten object name made twice", R"({"a.b":1,"a":{"b":2},"c":3})", {}, {}, "a.b *float64 [2] | c *float64 [3]", 1},
      {"flatten object then scalar", R"([{"a":{"b":1}},{"a":5}])", {}, {}, "a.b *float64 [1 null] | a *float64 [null 5]", 1},
      {"not flattened", R"([{"labels":{"n":"5"}}])", {}, {{"labels.n", "", "number", ""}}, "labels *string [{\"n\":\"5\"}]"},
      {"epoch", R"([{"t":1700000000000}])", {}, {{"t", "", "timestamp_epoch", ""}},
       "t *time.Time [2023-11-14 22:13:20 +0000 UTC]"},
      {"epoch seconds text", R"([{"t":"1700000000"}])", {}, {{"t", "", "timestamp_epoch_s", ""}},
       "t *time.Time [2023-11-14 22:13:20 +0000 UTC]"},
      {"number", R"([{"n":"12.5"},{"n":"x"}])", {}, {{"n", "", "number", ""}}, "n *float64 [12.5 null]"},
      {"boolean", R"([{"b":"FALSE"},{"b":"TRUE"},{"b":true}])", {}, {{"b", "", "boolean", ""}},
       "b *bool [null true true]"},
      {"string", R"([{"s":1234567},{"s":100},{"s":0.00001},{"s":false}])", {}, {{"s", "", "string", ""}},
       "s *string [1.234567e+06 100 1e-05 false]"},
      {"no match", R"([{"a":1}])", {{"b", "", "", ""}}, {}, "v *string [null]"},
      {"alias mismatch", R"([{"a":1}])", {}, {{"a", "A", "", ""}}, "v *string [null]"},
      {"json override", R"([{"j":{"k":1}}])", {}, {{"j", "", "json", ""}}, R"(j *json.RawMessage ["{\"k\":1}"])"},
      {"json column on numbers", R"([{"j":1},{"j":null},{"j":2}])", {{"j", "", "json", ""}}, {},
       "j *json.RawMessage [1 null 2]"},
      {"json column on texts", R"([{"s":"null"},{"s":"x"}])", {{"s", "", "json", ""}}, {},
       R"(s *json.RawMessage [null "x"])"},
      {"timestamp year", R"([{"t":2021},{"t":"2024-01-02"},{"t":""}])", {}, {{"t", "", "timestamp", ""}},
       "t *time.Time [2021-01-01 00:00:00 +0000 UTC 2024-01-02 00:00:00 +0000 UTC null]"},
      {"timestamp layout", R"([{"t":20240102}])", {}, {{"t", "", "timestamp", "20060102"}},
       "t *time.Time [2024-01-02 00:00:00 +0000 UTC]"},
      {"two selectors one key", R"([{"a":"1"}])", {{"a", "", "number", ""}, {"a", "", "string", ""}}, {},
       "a *float64 [1] | a *string [1]"},
      {"mixed kinds kept as text", R"([{"m":1},{"m":"x"},{"m":true},{"m":{"k":2}}])", {}, {},
       R"(m *string [1 x true {"k":2}])"},
      {"mixed scalars list", R"([1,"a",null])", {}, {}, "v *string [1 a null]"},
      {"non-object rows", R"([{"a":1},5,{"a":2}])", {}, {}, "a *float64 [1 null 2]"},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.json);
    ASSERT_TRUE(v.ok()) << c.name;
    gframer::FrameBuildOptions o;
    // A lone scalar or a list of scalars has no key to name its column, so the frame's name does:
    // 42 becomes "v *float64 [42]".
    o.FrameName = "v";
    o.Columns = c.columns;
    o.OverrideColumns = c.overrides;
    o.FlattenLevels = c.flatten;
    auto f = gframer::ToDataFrame(*v, o);
    ASSERT_TRUE(f.ok()) << c.name;
    EXPECT_EQ(framingtest::FrameText(**f), c.want) << c.name;
    EXPECT_EQ((*f)->Name, "v");
    // Columns without a single null must be nullable too, so the item type does not depend on
    // which rows happened to arrive.
    for (const auto& field : (*f)->Fields) EXPECT_TRUE(field->Nullable()) << c.name;
  }
}

TEST(GframerTest, JSONRuleNullRows) {
  // A null row becomes the JSON text null; the text "null" becomes a null row.
  gframer::FrameBuildOptions o;
  o.Columns = {{"s", "", "json", ""}};
  auto f = gframer::ToDataFrame(*json::Parse(R"([{"s":null},{"s":"null"},{"s":"x"}])"), o);
  ASSERT_TRUE(f.ok());
  const auto& field = *(*f)->Fields[0];
  // FieldText prints "null" both for a null row and for a JSON value whose bytes are null, so the
  // table cannot tell them apart; NilAt and the raw bytes can.
  EXPECT_FALSE(field.NilAt(0));
  EXPECT_EQ(std::get<data::RawJSON>(field.ConcreteAt(0).first).bytes, "null");
  EXPECT_TRUE(field.NilAt(1));
}

TEST(GframerTest, ExecutedQueryStringGoesToMeta) {
  gframer::FrameBuildOptions o;
  o.ExecutedQueryString = "GET /x";
  auto f = gframer::ToDataFrame(json::Value(1), o);
  ASSERT_TRUE(f.ok());
  // Stops the test when Meta is unset, because the next line dereferences it.
  ASSERT_TRUE((*f)->Meta);
  EXPECT_EQ((*f)->Meta->ExecutedQueryString, "GET /x");
  // Without a query string Meta stays unset, so code that reads a frame must check it first.
  EXPECT_FALSE(gframer::ToDataFrame(json::Value(1), {}).value()->Meta);
}

}  // namespace
