/*
 * Drives the path from JSON text to frames: root selection by dot path, JSONata or jq, then
 * framing by format, with the error text for each stage that fails. Tables compare a text form of
 * all frames, including their type and version, with a literal. Further tests check that errors
 * can be matched by kind, that deep nesting is refused, and that large inputs give the same frames
 * whether or not a root selector is used. GetRootData is also tested alone, to show what selection
 * returns before any framing.
 */
#include "framing/jsonframer/framer.h"

#include <gtest/gtest.h>

#include "frame_text.h"

namespace {

using jsonframer::FramerOptions;

// The braces hold the frame type and its version, so an untyped frame ends in " { 0.0}". As each
// frame adds at least that, the separator also appears after a frame without fields, and an empty
// result can only mean that there are no frames.
std::string framesText(const data::Frames& frames) {
  std::string s;
  for (const auto& f : frames) {
    if (!s.empty()) s += " || ";
    s += framingtest::FrameText(*f);
    auto [type, version] = f->TypeInfo();
    s += " {" + type + " " + version.String() + "}";
  }
  return s;
}

struct Case {
  const char* name;
  const char* json;
  FramerOptions opts;
  // Causes are joined by line breaks, so the literals pin the order of the messages as well as
  // their wording.
  const char* want;  // frames text, or "error: <message>"
};

// Positional shorthand for the three options that vary between cases; the other options keep their
// defaults.
FramerOptions opts(std::string root = "", std::string format = "", std::string type = "") {
  FramerOptions o;
  o.RootSelector = std::move(root);
  o.FrameFormat = std::move(format);
  o.FramerType = std::move(type);
  return o;
}

TEST(JsonFramerTest, Table) {
  FramerOptions extract;
  // Reads the nested value a.b and names the column B. In the "extract" case the second row has an
  // a without b, which gives null and not an error.
  extract.Columns = {{"a.b", "B", "", ""}};
  // The same selection can fail with different messages: 1e400 is reported as an un-marshaling
  // error when no selector is given, but as a JSONata input error under $.headers. Format depends
  // on shape as well: two inner lists give two numeric-multi frames, while a single inner list
  // under timeseries gives one timeseries-wide frame.
  const Case cases[] = {
      {"blank", "   ", opts(), "error: empty json received\ninvalid/empty JSON"},
      {"empty", "", opts(), "error: empty json received\ninvalid/empty JSON"},
      {"truncated", "{", opts(), "error: invalid json response received\ninvalid/empty JSON"},
      {"invalid utf8", "[\"\xff\"]", opts(), "error: invalid json response received\ninvalid/empty JSON"},
      {"huge number", "[1e400]", opts(),
       "error: error while un-marshaling response. number 1e400 at offset 1 is out of the range of a 64-bit "
       "float\ninvalid/empty JSON"},
      {"dot path", R"({"headers":{"B":"2","A":"1"}})", opts("headers"), "A *string [1] | B *string [2] { 0.0}"},
      {"jsonata path", R"({"headers":{"B":"2","A":"1"}})", opts("$.headers"), "A *string [1] | B *string [2] { 0.0}"},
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
      {"one list timeseries", R"([[{"a":1}]])", opts("", "timeseries"), "a *float64 [1] {timeseries-wide 0.1}"},
      {"rows timeseries", R"([{"a":1},{"b":2}])", opts("", "timeseries"),
       "a *float64 [1 null] | b *float64 [null 2] {timeseries-wide 0.1}"},
      {"object timeseries", R"({"x":1})", opts("", "timeseries"), "x *float64 [1] {timeseries-wide 0.1}"},
      {"numeric object", R"({"x":1})", opts("", "numeric"), "x *float64 [1] {numeric-long 0.1}"},
      {"extract", R"([{"a":{"b":5}},{"a":{}}])", extract, "B *float64 [5 null] { 0.0}"},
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
  auto blank = jsonframer::ToFrames(" ", {});
  // Matching by kind has to work through the wrapping, as the message also carries "empty json
  // received".
  EXPECT_TRUE(base::Is(blank.error(), jsonframer::ErrInvalidJSON()));
  auto jq = jsonframer::ToFrames("{}", opts(".[", "", "jq"));
  ASSERT_FALSE(jq.ok());
  EXPECT_TRUE(base::Is(jq.error(), jsonframer::ErrCompileJq()));
  // rfind with position 0 tests for a prefix; the rest of the message comes from the jq compiler
  // and is not pinned.
  EXPECT_EQ(jq.error().Message().rfind("failed to compile jq selector\n", 0), 0u) << jq.error().Message();
  // {} is valid JSON in which the selector finds nothing, so callers must not see this as invalid
  // input.
  auto js = jsonframer::ToFrames("{}", opts("missing"));
  ASSERT_FALSE(js.ok());
  EXPECT_FALSE(base::Is(js.error(), jsonframer::ErrInvalidJSON()));
}

TEST(JsonFramerTest, DeepNestingIsAnErrorNotACrash) {
  // Properly closed lists, so the depth alone is the reason for the refusal.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto r = jsonframer::ToFrames(deep, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid json response received\ninvalid/empty JSON");
  std::string objs;
  // These objects are never closed, so the input is wrong in two ways and only the failure is
  // checked, not its message.
  for (int i = 0; i < 100000; i++) objs += "{\"a\":";
  EXPECT_FALSE(jsonframer::ToFrames(objs, {}).ok());
}

TEST(JsonFramerTest, StreamingRowsMatchTheGeneralPath) {
  // Large enough for the streaming reader; compare with the general path
  // (a root selector forces it).
  std::string rows = "[";
  for (int i = 0; i < 3000; i++) {
    if (i) rows += ",";
    // Row 3, for example, is
    // {"id":3,"name":"n3","ok":true,"obj":{"z":1,"a":[3]},"mix":"t","sparse":null,"id":6}. It
    // repeats id with another value, so both paths must agree on which one counts, and mix changes
    // between number and text from row to row.
    rows += "{\"id\":" + std::to_string(i) + ",\"name\":\"n" + std::to_string(i) +
            "\",\"ok\":" + (i % 2 ? "true" : "false") + ",\"obj\":{\"z\":1,\"a\":[" + std::to_string(i) +
            "]},\"mix\":" + (i % 3 ? "1" : "\"t\"") + (i % 5 ? ",\"sparse\":null" : ",\"sparse\":2.5") +
            ",\"id\":" + std::to_string(i * 2) + "}";
  }
  // A last element that is not an object still counts as a row, which makes 3001 rows. The six
  // fields are id, name, ok, obj, mix and sparse.
  rows += ",7]";
  std::string wrapped = "{\"r\":" + rows + "}";
  auto fast = jsonframer::ToFrames(rows, opts());
  auto general = jsonframer::ToFrames(wrapped, opts("r"));
  ASSERT_TRUE(fast.ok());
  ASSERT_TRUE(general.ok());
  EXPECT_EQ(framesText(*fast), framesText(*general));
  EXPECT_EQ((*fast)[0]->Fields.size(), 6u);
  EXPECT_EQ((*fast)[0]->Rows(), 3001u);
  // Streaming input with a syntax error late in the text still fails.
  std::string broken = rows;
  // The text ends in },7] and so the x lands between the last object's closing brace and the
  // comma. The reader has passed all 3000 objects by then and must still report an error, not the
  // rows read so far.
  broken.insert(broken.size() - 3, "x");
  auto bad = jsonframer::ToFrames(broken, opts());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid json response received\ninvalid/empty JSON");
}

TEST(JsonFramerTest, GetRootData) {
  EXPECT_EQ(*jsonframer::GetRootData("[1]", "", ""), "[1]");
  EXPECT_EQ(*jsonframer::GetRootData(R"({"a":{"b":[1,2]}})", "a.b", ""), "[1,2]");
  EXPECT_EQ(*jsonframer::GetRootData(R"({"a":{"b":[1,2]}})", ".a.b[]", "jq"), "[1,2]");
  // jq outputs are gathered in a list: .a.b[] yields 1 and 2 and gives [1,2], while the single
  // output 2 gives [2].
  EXPECT_EQ(*jsonframer::GetRootData(R"({"a":2})", ".a", "jq"), "[2]");
}

}  // namespace

namespace {

TEST(JsonFramerTest, JsonataAndTimeSeries) {
  const Case cases[] = {
      {"jsonata headers", R"({"headers":{"B":"2","A":"1"}})", opts("$.headers"),
       "A *string [1] | B *string [2] { 0.0}"},
      {"jsonata missing", R"({"a":1})", opts("missing"), "error: error evaluating JSONata expression\nno results found"},
      {"jsonata compile", R"({"a":1})", opts("$.["), "error: failed to compile JSONata expression\n"},
      {"long to wide", R"([[{"t":"2024-01-01T00:00:00Z","host":"a","v":1},{"t":"2024-01-01T00:00:00Z","host":"b","v":2}]])",
       [] {
         // Both rows share one time and differ in host, so the wide frame has a single row with
         // one v field per host. FieldText prints no labels, which is why the two v fields differ
         // only in value.
         FramerOptions o = opts("", "timeseries");
         o.OverrideColumns = {{"t", "", "timestamp", ""}, {"host", "", "", ""}, {"v", "", "", ""}};
         return o;
       }(),
       "t time.Time [2024-01-01 00:00:00 +0000 UTC] | v *float64 [1] | v *float64 [2] {timeseries-wide 0.1}"},
  };
  for (const auto& c : cases) {
    auto r = jsonframer::ToFrames(c.json, c.opts);
    std::string got = r.ok() ? framesText(*r) : "error: " + r.error().Message();
    // Only the prefix is compared here, as the rest is the JSONata compiler's own wording.
    if (std::string(c.name) == "jsonata compile") {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
