/*
 * Checks the way from JSON text and FramerOptions to finished frames: selecting the root, building
 * the columns, and giving the result a frame type or a warning. The table tests call ToFrames and
 * compare one string per case, made by framesText on success and from the error message on
 * failure. Other tests cover the identity of errors, very deep nesting, the agreement of the
 * streaming reader with the general path, and GetRootData alone. The helpers also serve the later
 * anonymous namespaces, which are one and the same within a translation unit.
 */
#include "framing/jsonframer/framer.h"

#include <gtest/gtest.h>

#include "frame_text.h"

namespace {

using jsonframer::FramerOptions;

// Renders a result as "fields {type version} (severity: notice)" with " || " between frames. A
// frame without a type ends in "{ 0.0}", and even one without fields prints that, so an empty
// string means no frames at all.
std::string framesText(const data::Frames& frames) {
  std::string s;
  for (const auto& f : frames) {
    if (!s.empty()) s += " || ";
    s += framingtest::FrameText(*f);
    auto [type, version] = f->TypeInfo();
    s += " {" + type + " " + version.String() + "}";
    if (f->Meta)
      for (const auto& n : f->Meta->Notices) s += " (" + data::NoticeSeverityString(n.Severity) + ": " + n.Text + ")";
  }
  return s;
}

struct Case {
  const char* name;
  const char* json;
  FramerOptions opts;
  const char* want;  // frames text, or "error: <message>"
};

// Options by position: root selector, frame format, framer type. What is left out stays an empty
// string; for the type this means the selector is tried as a dot path and then as JSONata, not run
// by jq.
FramerOptions opts(std::string root = "", std::string format = "", std::string type = "") {
  FramerOptions o;
  o.RootSelector = std::move(root);
  o.FrameFormat = std::move(format);
  o.FramerType = std::move(type);
  return o;
}

TEST(JsonFramerTest, Table) {
  FramerOptions extract;
  extract.Columns = {{"a.b", "B", "", ""}};
  // An empty column name prints as a leading space, as in " *float64 [3]". For the selector
  // $sum(a), a key spelt just so is taken as a path and gives x; with the key $sum(b) instead, the
  // expression runs and gives 1 + 2 = 3. In jq, .items[] yields two results and .items one list,
  // yet both end up as the rows 1 and 2.
  const Case cases[] = {
      {"blank", "   ", opts(), "error: empty json received\ninvalid/empty JSON"},
      {"empty", "", opts(), "error: empty json received\ninvalid/empty JSON"},
      {"truncated", "{", opts(), "error: invalid json response received\ninvalid/empty JSON"},
      {"invalid utf8", "[\"\xff\"]", opts(), "error: invalid json response received\ninvalid/empty JSON"},
      {"huge number", "[1e400]", opts(),
       "error: error while un-marshaling response. number 1e400 at offset 1 is out of the range of a 64-bit "
       "float\ninvalid/empty JSON"},
      {"dot path", R"({"headers":{"B":"2","A":"1"}})", opts("headers"), "B *string [2] | A *string [1] { 0.0}"},
      {"jsonata path", R"({"headers":{"B":"2","A":"1"}})", opts("$.headers"), "B *string [2] | A *string [1] { 0.0}"},
      {"jsonata on truncated", R"({"headers":{"A":"1"})", opts("$.headers"),
       "error: invalid json response received\ninvalid/empty JSON"},
      {"dot path on truncated", R"({"headers":{"A":"1"},)", opts("headers"),
       "error: invalid json response received\ninvalid/empty JSON"},
      {"jsonata on huge number", R"({"x":1e400,"headers":{"A":"1"}})", opts("$.headers"),
       "error: invalid/empty JSON\nnumber 1e400 at offset 5 is out of the range of a 64-bit float"},
      {"string holding json", R"({"name":"{\"a\":1}"})", opts("name"), "a *float64 [1] { 0.0}"},
      {"null path", R"({"x":null})", opts("x"),
       "error: error while un-marshaling response. unexpected end of JSON input\ninvalid/empty JSON"},
      {"empty list", "[]", opts(), ""},
      {"lists numeric", R"([[{"a":1}],[{"a":2}]])", opts("", "numeric"),
       "a *float64 [1] {numeric-multi 0.1} || a *float64 [2] {numeric-multi 0.1}"},
      // A time series asked for where there is no time: a table with a warning.
      {"one list timeseries", R"([[{"a":1}]])", opts("", "timeseries"),
       "a *float64 [1] { 0.0} (warning: format is timeseries but the frame has no time field: it is returned as a table)"},
      {"rows timeseries", R"([{"a":1},{"b":2}])", opts("", "timeseries"),
       "a *float64 [1 null] | b *float64 [null 2] { 0.0} (warning: format is timeseries but the frame has no time field: "
       "it is returned as a table)"},
      {"object timeseries", R"({"x":1})", opts("", "timeseries"),
       "x *float64 [1] { 0.0} (warning: format is timeseries but the frame has no time field: it is returned as a table)"},
      {"numeric object", R"({"x":1})", opts("", "numeric"), "x *float64 [1] {numeric-long 0.1}"},
      {"extract", R"([{"a":{"b":5}},{"a":{}}])", extract, "B *float64 [5 null] { 0.0}"},
      // The dot path comes first even when the selector reads as JSONata.
      {"key spelt like a selector", R"j({"$sum(a)":[{"x":1}],"a":[1,2]})j", opts("$sum(a)"), "x *float64 [1] { 0.0}"},
      {"selector", R"j({"$sum(b)":[{"x":1}],"a":[1,2]})j", opts("$sum(a)"), " *float64 [3] { 0.0}"},
      // JSONata results: parts of the answer, new values around them, and
      // a part that changes when written and read back (-0 reads as 0).
      {"filter", R"({"a":[{"v":1,"w":"x"},{"v":-1},{"v":2,"w":"\u00e9"}]})", opts("a[v > 0]"),
       "v *float64 [1 2] | w *string [x \u00e9] { 0.0}"},
      {"projection", R"({"a":[{"v":1,"w":"x"},{"v":2}]})", opts("a.{\"k\": w & \"!\", \"n\": v * 2, \"o\": $}"),
       R"(k *string [x! !] | n *float64 [2 4] | o *string [{"v":1,"w":"x"} {"v":2}] { 0.0})"},
      {"negative zero", R"({"a":[{"v":-0.0,"t":[-0.0]}]})", opts("a[0]"), "v *float64 [0] | t *string [[0]] { 0.0}"},
      {"jq items", R"({"items":[1,2]})", opts(".items[]", "", "jq"), " *float64 [1 2] { 0.0}"},
      {"jq list", R"({"items":[1,2]})", opts(".items", "", "jq"), " *float64 [1 2] { 0.0}"},
      {"jq error", R"({"items":1})", opts(".items.x", "", "jq"),
       "error: error while executing JQ\nCannot index number with string \"x\""},
      {"jq nan", R"({})", opts("nan", "", "jq"), "error: error while marshaling json\njson: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    auto r = jsonframer::ToFrames(c.json, c.opts);
    std::string got = r.ok() ? framesText(*r) : "error: " + r.error().Message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(JsonFramerTest, ErrorsStayRecognisable) {
  // base::Is finds the cause inside the joined error, so callers can branch on ErrInvalidJSON
  // without matching message text.
  auto blank = jsonframer::ToFrames(" ", {});
  EXPECT_TRUE(base::Is(blank.error(), jsonframer::ErrInvalidJSON()));
  auto jq = jsonframer::ToFrames("{}", opts(".[", "", "jq"));
  ASSERT_FALSE(jq.ok());
  EXPECT_TRUE(base::Is(jq.error(), jsonframer::ErrCompileJq()));
  // Position 0 makes this a prefix check; the detail after the newline is left open.
  EXPECT_EQ(jq.error().Message().rfind("failed to compile jq selector\n", 0), 0u) << jq.error().Message();
  auto js = jsonframer::ToFrames("{}", opts("missing"));
  ASSERT_FALSE(js.ok());
  // Valid JSON in which the selector finds nothing is a different failure from broken JSON and
  // must not be reported as one.
  EXPECT_FALSE(base::Is(js.error(), jsonframer::ErrInvalidJSON()));
}

TEST(JsonFramerTest, DeepNestingIsAnErrorNotACrash) {
  // The 100000 brackets are all closed, so only the depth can be refused. Recursing once per level
  // without a limit could exhaust the stack; the expected result is the same error as for
  // malformed text.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto r = jsonframer::ToFrames(deep, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid json response received\ninvalid/empty JSON");
  std::string objs;
  for (int i = 0; i < 100000; i++) objs += "{\"a\":";
  EXPECT_FALSE(jsonframer::ToFrames(objs, {}).ok());
}

TEST(JsonFramerTest, StreamingRowsMatchTheGeneralPath) {
  // Large enough for the streaming reader; compare with the general path
  // (a root selector forces it).
  std::string rows = "[";
  // The rows mix what two readers could treat differently: a repeated id key (i, then 2 * i), a
  // nested object, a column mix holding the text "t" in every third row and 1 elsewhere, and
  // sparse, which is null except in every fifth row. Row 1 ends in "mix":1,"sparse":null,"id":2.
  for (int i = 0; i < 3000; i++) {
    if (i) rows += ",";
    rows += "{\"id\":" + std::to_string(i) + ",\"name\":\"n" + std::to_string(i) +
            "\",\"ok\":" + (i % 2 ? "true" : "false") + ",\"obj\":{\"z\":1,\"a\":[" + std::to_string(i) +
            "]},\"mix\":" + (i % 3 ? "1" : "\"t\"") + (i % 5 ? ",\"sparse\":null" : ",\"sparse\":2.5") +
            ",\"id\":" + std::to_string(i * 2) + "}";
  }
  rows += ",7]";
  std::string wrapped = "{\"r\":" + rows + "}";
  auto fast = jsonframer::ToFrames(rows, opts());
  auto general = jsonframer::ToFrames(wrapped, opts("r"));
  ASSERT_TRUE(fast.ok());
  ASSERT_TRUE(general.ok());
  EXPECT_EQ(framesText(*fast), framesText(*general));
  // These are id, name, ok, obj, mix and sparse: the second id shares the first one's column, and
  // the trailing 7 adds none. It does add a row, so 3000 objects make 3001 rows.
  EXPECT_EQ((*fast)[0]->Fields.size(), 6u);
  EXPECT_EQ((*fast)[0]->Rows(), 3001u);
  // Streaming input with a syntax error late in the text still fails.
  std::string broken = rows;
  // The text ends in "},7]", so size() - 3 is the comma and the x lands between it and the last
  // object, after 3000 good rows.
  broken.insert(broken.size() - 3, "x");
  auto bad = jsonframer::ToFrames(broken, opts());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid json response received\ninvalid/empty JSON");
}

TEST(JsonFramerTest, GetRootData) {
  EXPECT_EQ(*jsonframer::GetRootData("[1]", "", ""), "[1]");
  EXPECT_EQ(*jsonframer::GetRootData(R"({"a":{"b":[1,2]}})", "a.b", ""), "[1,2]");
  // The jq results come back gathered in a list: .a.b[] yields 1 and 2, giving [1,2], and in the
  // next check the single result 2 gives [2]. Without jq the selected value is returned as it
  // stands.
  EXPECT_EQ(*jsonframer::GetRootData(R"({"a":{"b":[1,2]}})", ".a.b[]", "jq"), "[1,2]");
  EXPECT_EQ(*jsonframer::GetRootData(R"({"a":2})", ".a", "jq"), "[2]");
}

}  // namespace

namespace {

TEST(JsonFramerTest, JsonataAndTimeSeries) {
  const Case cases[] = {
      {"jsonata headers", R"({"headers":{"B":"2","A":"1"}})", opts("$.headers"),
       "B *string [2] | A *string [1] { 0.0}"},
      {"jsonata missing", R"({"a":1})", opts("missing"), "error: error evaluating JSONata expression\nno results found"},
      {"jsonata compile", R"({"a":1})", opts("$.["), "error: failed to compile JSONata expression\n"},
      {"long to wide", R"([[{"t":"2024-01-01T00:00:00Z","host":"a","v":1},{"t":"2024-01-01T00:00:00Z","host":"b","v":2}]])",
       [] {
         // Built in place because opts() takes no columns. Typing t as a timestamp gives the frame
         // its time column; the text column host then splits v into one column per host, and
         // FieldText, which prints only names, shows two v fields. The time column is no longer
         // nullable, hence time.Time without the star.
         FramerOptions o = opts("", "timeseries");
         o.OverrideColumns = {{"t", "", "timestamp", ""}, {"host", "", "", ""}, {"v", "", "", ""}};
         return o;
       }(),
       "t time.Time [2024-01-01 00:00:00 +0000 UTC] | v *float64 [1] | v *float64 [2] {timeseries-wide 0.1}"},
  };
  for (const auto& c : cases) {
    auto r = jsonframer::ToFrames(c.json, c.opts);
    std::string got = r.ok() ? framesText(*r) : "error: " + r.error().Message();
    // Matched by the case's name, so renaming the case means changing it here too. Its want is
    // only the beginning of the message.
    if (std::string(c.name) == "jsonata compile") {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace

namespace {

// Column order, flattening, and time series on answers that are not
// already time series.
TEST(JsonFramerTest, ColumnsPeopleCanRead) {
  // The defaults mean no explicit order, no flattening and no overrides, so each case names only
  // what it changes.
  auto with = [](std::string format, std::vector<std::string> order = {}, int flatten = 0,
                 std::vector<jsonframer::ColumnSelector> overrides = {}) {
    FramerOptions o = opts("", std::move(format));
    o.ColumnOrder = std::move(order);
    o.FlattenLevels = flatten;
    o.OverrideColumns = std::move(overrides);
    return o;
  };
  // Starts with a space because framesText puts one before each notice.
  const std::string noTime =
      " (warning: format is timeseries but the frame has no time field: it is returned as a table)";
  // With the order c, missing, a, the unknown name is passed over and the unlisted b follows: c,
  // a, b. An explicit order has the last word over moving time to the front, so v stays before t.
  // For times in text a null row does no harm, but a single value such as "soon" leaves the whole
  // column text, and the result is a table with the warning.
  const struct {
    const char* name;
    const char* json;
    FramerOptions opts;
    // A std::string, unlike Case::want, because some rows append noTime at run time.
    std::string want;
  } cases[] = {
      {"first seen order", R"([{"id":1,"title":"a"},{"state":"open","id":2}])", with(""),
       "id *float64 [1 2] | title *string [a null] | state *string [null open] { 0.0}"},
      {"explicit order", R"([{"b":1,"a":2,"c":3}])", with("", {"c", "missing", "a"}),
       "c *float64 [3] | a *float64 [2] | b *float64 [1] { 0.0}"},
      {"explicit order after time first", R"([{"v":1,"t":"2024-01-01T00:00:00Z"}])", with("timeseries", {"v"}),
       "v *float64 [1] | t *time.Time [2024-01-01 00:00:00 +0000 UTC] {timeseries-wide 0.1}"},
      {"time first", R"([{"mean":2.5,"time":1700000000000}])",
       with("timeseries", {}, 0, {{"time", "", "timestamp_epoch", ""}, {"mean", "", "", ""}}),
       "time *time.Time [2023-11-14 22:13:20 +0000 UTC] | mean *float64 [2.5] {timeseries-wide 0.1}"},
      {"flatten", R"([{"labels":{"alertname":"A"},"id":1}])", with("", {}, 1),
       "labels.alertname *string [A] | id *float64 [1] { 0.0}"},
      {"flatten and order", R"([{"labels":{"alertname":"A"},"id":1}])", with("", {"id", "labels.alertname"}, 1),
       "id *float64 [1] | labels.alertname *string [A] { 0.0}"},
      // Texts that hold times are times in a time series.
      {"times in text", R"([{"v":1,"at":"2024-01-01T00:00:00Z"},{"v":2,"at":null},{"v":3,"at":"2024-01-01T00:02:00.5+02:00"}])",
       with("timeseries"),
       "at *time.Time [2024-01-01 00:00:00 +0000 UTC null 2024-01-01 00:02:00.5 +0200] | v *float64 [1 2 3] "
       "{timeseries-wide 0.1}"},
      {"ISO forms", R"({"d":"2024-05-01","s":"2024-05-01 10:20:30","z":"2024-05-01T10:20:30+0100","m":"2024-05-01T10:20"})",
       with("timeseries"),
       "d *time.Time [2024-05-01 00:00:00 +0000 UTC] | s *time.Time [2024-05-01 10:20:30 +0000 UTC] | "
       "z *time.Time [2024-05-01 10:20:30 +0100] | m *time.Time [2024-05-01 10:20:00 +0000 UTC] "
       "{timeseries-wide 0.1}"},
      {"not all times", R"([{"at":"2024-01-01T00:00:00Z"},{"at":"soon"}])", with("timeseries"),
       "at *string [2024-01-01T00:00:00Z soon] { 0.0}" + noTime},
      {"not times", R"([{"at":"2024-13-01"},{"at":"20240101"},{"at":"2024-01-01T25:00:00Z"}])", with("timeseries"),
       "at *string [2024-13-01 20240101 2024-01-01T25:00:00Z] { 0.0}" + noTime},
      {"typed as text", R"([{"at":"2024-01-01T00:00:00Z"}])", with("timeseries", {}, 0, {{"at", "", "string", ""}}),
       "at *string [2024-01-01T00:00:00Z] { 0.0}" + noTime},
      {"no format, no times", R"([{"at":"2024-01-01T00:00:00Z"}])", with(""), "at *string [2024-01-01T00:00:00Z] { 0.0}"},
      {"long object to wide", R"({"host":"a","v":1,"t":"2024-01-01T00:00:00Z"})", with("timeseries"),
       "t time.Time [2024-01-01 00:00:00 +0000 UTC] | v *float64 [1] {timeseries-wide 0.1}"},
      {"lists without time", R"([[{"a":1}],[{"a":2}]])", with("timeseries"),
       "a *float64 [1] { 0.0}" + noTime + " || a *float64 [2] { 0.0}" + noTime},
  };
  for (const auto& c : cases) {
    auto r = jsonframer::ToFrames(c.json, c.opts);
    std::string got = r.ok() ? framesText(*r) : "error: " + r.error().Message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
