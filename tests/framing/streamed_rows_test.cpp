// The framer reads a large list of rows straight from the text when the
// root selection allows it; these cases force both that path and the
// general one (a value tree, then JSONata) and require identical answers:
// the same frames to the last byte of their JSON, or the same error.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/answer_budget.h"
#include "base/context.h"
#include "data/frame.h"
#include "framing/jsonframer/route.h"

namespace {

using jsonframer::FramerOptions;

// Rows of every kind the reader meets: mixed kinds in a column, sparse
// and repeated members, escapes, non-ASCII text, extreme numbers, nested
// values, and elements that are not rows.
std::string rowsText(int n) {
  // Entries are picked by index, so their order matters. The four "mix" entries sit side by side,
  // and picks five apart never put two of them in one row, while the "id" entry repeats a member
  // the row already has.
  static const char* const kExtras[] = {
      R"("big":1.7976931348623157e308)",  R"("tiny":5e-324)",         R"("neg":-0)",
      R"("wide":123456789012345678901234567890)", R"("frac":0.1)",    R"("exp":-2.5E-3)",
      R"("esc":"a\"b\\c\/d\n\t\u00e9\ud83d\ude00")", R"("lone":"\ud800x")", R"("utf":"Grüße ☃")",
      R"("obj":{"z":[1,{"y":null}],"a":"<&>"})",   R"("list":[[1,2],[],["x"]])", R"("listobj":[{"b":1,"a":2}])",
      R"("mix":"text")",                 R"("mix":3)",               R"("mix":true)",
      R"("mix":[1])",                    R"("nul":null)",            R"("id":-1)",
  };
  std::string s = "[";
  for (int i = 0; i < n; i++) {
    if (i) s += ",\n ";
    // Elements 50, 147, 244 and so on are not objects: an even index gives a list, an odd one the
    // number 7. The first element is still a row, without which the "first not a row" case expects
    // no streaming.
    if (i % 97 == 50) {
      s += (i % 2) ? "7" : R"(["not","a","row"])";
      continue;
    }
    s += "{\"id\":" + std::to_string(i) + ", \"name\" : \"user-" + std::to_string(i) + "\"";
    // Row 1 takes entries 7, 12 and 17, so it carries "lone", a text "mix" and a second "id" of
    // -1. As 7 and the 18 entries share no factor, the picks run through the whole table every 18
    // rows.
    for (int k = 0; k < 3; k++) s += std::string(",") + kExtras[(i * 7 + k * 5) % std::size(kExtras)];
    if (i % 11 == 0) s += ",\"ok\":" + std::string(i % 2 ? "true" : "false");
    s += "}";
  }
  return s + "]";
}

// One text and selector with the path it should take. The two flags at the end correct `streams`
// for runs with override columns or flattening; only StreamedAndTreePathsAgree applies them.
struct Case {
  const char* name;
  std::string json;
  std::string selector;
  bool streams;  // expected to take the streamed path
  std::string format = "";
  // Streamed with override columns all the same (their columns take
  // their kinds at the end, so a repeated key needs no general path).
  bool overridesStream = false;
  // Left to the general path when nested objects are flattened (a key
  // met twice in a row with an object in either place).
  bool flattenFallsBack = false;
};

struct Answer {
  bool streamed = false;
  std::string text;  // the frames' JSON, or "error: ..."
};

// Runs one case through ToFramesRouted. The threshold picks the path: SIZE_MAX keeps the text on
// the general one, 0 lets even the smallest text stream if its selection allows. Errors go into
// the same string as frames, so one comparison covers both outcomes.
Answer frame(const Case& c, size_t threshold, bool overrides, bool flatten) {
  FramerOptions o;
  o.RootSelector = c.selector;
  o.FrameFormat = c.format;
  o.FrameName = "f";
  if (flatten) o.FlattenLevels = gframer::kMaxFlattenLevels;
  // These are the members that rowsText repeats within a row ("id") or gives in several kinds
  // ("mix"), so the overrides fall on the columns that are hardest to settle.
  if (overrides) o.OverrideColumns = {{"id", "", "string", ""}, {"mix", "", "", ""}};
  Answer a;
  jsonframer::detail::Route route;
  route.streamThreshold = threshold;
  // The route reports through this pointer, so `a` has to exist before the call and outlive it.
  route.streamed = &a.streamed;
  auto r = jsonframer::detail::ToFramesRouted(c.json, o, route);
  if (!r.ok()) {
    a.text = "error: " + r.error().Message();
    return a;
  }
  auto text = data::MarshalJSON(*r);
  a.text = text.ok() ? *text : "unmarshalable: " + text.error().Message();
  return a;
}

// Where two answers part, with some context (the texts are long).
std::string difference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
  // Starts 80 bytes before the difference, or at 0 when it lies nearer the start, where the
  // unsigned subtraction would wrap. A difference at byte 200 shows bytes 120 to 279.
  size_t from = i > 80 ? i - 80 : 0;
  return "at byte " + std::to_string(i) + ":\n  " + a.substr(from, 160) + "\n  " + b.substr(from, 160);
}

// Runs each case under four option settings and by three routes: general path forced, streaming
// allowed at any size, and the default threshold. The general path's answer is the reference; the
// table states which path is taken, not the frames themselves.
TEST(StreamedRowsTest, StreamedAndTreePathsAgree) {
  const std::string rows = rowsText(800);  // above the streaming threshold
  // Guards the fixture: should rowsText shrink, the default-route comparison in the loop would
  // stop covering large texts without a sign.
  ASSERT_GT(rows.size(), 64u * 1024);
  const std::string small = rowsText(5);
  // Rows with nested objects, some of them deep or empty, for flattening.
  std::string nestedRows = "[";
  for (int i = 0; i < 800; i++) {
    if (i) nestedRows += ",";
    // Four rows in five have an empty "extra". Rows 0, 5, 10 and so on give it a member whose own
    // name contains a dot, "labels.alertname", beside the real nesting of "alertname" in "labels".
    nestedRows += R"({"labels":{"alertname":"a)" + std::to_string(i % 7) + R"(","sev":{"level":)" +
                  std::to_string(i % 3) + R"(,"deep":{"x":{"y":[1]}}}},"id":)" + std::to_string(i) +
                  (i % 5 ? R"(,"extra":{})" : R"(,"extra":{"note":"n","labels.alertname":"dup"})") + "}";
  }
  nestedRows += "]";
  ASSERT_GT(nestedRows.size(), 64u * 1024);
  // Differs from the long list, so an answer taken from the wrong one of two lists shows up in the
  // comparison.
  const std::string two = R"([{"a":1},{"a":2}])";
  // Negative zero spelled as an integer, with a fraction and with an exponent, both directly in a
  // row and inside lists and objects, because its sign must come out the same on both paths.
  const std::string zeros = R"([{"a":-0,"b":[-0,-0.0]},{"a":-0.0,"b":{"c":-0e0}},{"a":-0e0,"b":[[-0]]}])";
  // Nested to the limit once inside a row of a selected list, and beyond.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // Repeated keys stream when their values suit one column, as in "a":1,"a":2, and fall back when
  // the kinds clash, as in "a":1,"a":"x". A repeated step falls back under a $ path, while a dot
  // path streams with the first match. The depth cases sit on either side of 10000 levels: under
  // $.rows the object, the list and the row take 3, so nested(9997) streams and nested(9998) does
  // not. Invalid text after the rows also falls back, so the error has to match the general
  // path's.
  const Case cases[] = {
      {"whole document", rows, "", true},
      {"small document", small, "", true},
      {"zero signs", zeros, "", true},
      {"repeated key, same kind", R"([{"a":1,"a":2},{"a":3,"b":"x","b":"y"},{"b":[1],"c":{},"c":[2]}])", "", true, "",
       false, true},
      {"nested rows", nestedRows, "", true},
      {"nested rows selected", R"({"data":)" + nestedRows + "}", "$.data", true},
      {"nested rows, dot path", R"({"data":)" + nestedRows + "}", "data", true},
      {"repeated object key", R"([{"l":{"a":1},"l":{"b":2}},{"l":{"a":3}}])", "", true, "", false, true},
      {"scalar then object", R"([{"l":5,"l":{"a":1}},{"l":{"a":2}}])", "", false, "", true, true},
      {"object then scalar", R"([{"l":{"a":1},"l":5},{"l":6}])", "", false, "", true, true},
      {"flattened name made twice", R"([{"a.b":1,"a":{"b":"x"}},{"a":{"b":"y"},"a.b":2}])", "", true},
      {"empty nested object", R"([{"a":{},"b":1},{"a":{"c":1}}])", "", true},
      {"repeated key, then null", R"([{"a":1,"a":null},{"a":"x"}])", "", false, "", true},
      {"key thrice", R"([{"b":1},{"a":{"x":1},"a":[2],"a":"t"},{"a":"u"}])", "", false, "", true, true},
      {"repeated key, list then flag", R"([{"a":{"x":1},"a":false},{"a":true}])", "", false, "", true, true},
      {"repeated key, number then text", R"([{"a":1,"a":"x"},{"a":2}])", "", false, "", true},
      {"repeated key, later row", R"([{"b":1},{"a":[1],"a":2},{"a":3}])", "$", false, "", true},
      {"repeated key, text after numbers", R"([{"a":1},{"a":"x","a":2},{"a":3}])", "", false, "", true},
      {"zero signs selected", zeros, "$", true},
      {"root", rows, "$", true},
      {"one step", R"({"meta":{"page":1,"tags":["a"]},"rows":)" + rows + R"(,"next":null})", "$.rows", true},
      {"two steps", R"({"z":0,"a":{"x":[1,{"b":2}],"b":)" + rows + R"(,"y":"b"},"b":[]})", "$.a.b", true},
      {"quoted step", R"({"my rows":)" + rows + "}", "$.`my rows`", true},
      {"escaped key", R"({"r\u006fws":)" + rows + "}", "$.rows", true},
      {"white space", " \n{ \"rows\" :\t" + rows + " \r\n} \n", "$.rows", true},
      {"timeseries", R"({"rows":)" + rows + "}", "$.rows", true, "timeseries"},
      {"numeric", R"({"rows":)" + rows + "}", "$.rows", true, "numeric"},
      {"one row", R"({"rows":[{"a":1}]})", "$.rows", false},
      {"one row of many members", R"({"rows":[{"b":1,"a":[2]}],"x":1})", "$.rows", false},
      {"repeated step after", R"({"rows":)" + rows + R"(,"rows":[{"b":1},{"b":2}]})", "$.rows", false},
      {"repeated step before", R"({"a":{"b":[{"c":1},{"c":2}]},"a":{"b":)" + rows + "}}", "$.a.b", false},
      {"repeated inner step", R"({"a":{"b":)" + rows + R"(,"b":)" + two + "}}", "$.a.b", false},
      {"dollar member", R"({"$":{"rows":)" + two + R"(},"rows":)" + rows + "}", "$.rows", false},
      {"missing", R"({"x":)" + rows + "}", "$.rows", false},
      {"missing inner", R"({"a":{"x":)" + rows + "}}", "$.a.b", false},
      {"list on the way", R"({"a":[{"b":)" + rows + R"(},{"b":)" + two + "}]}", "$.a.b", false},
      {"scalar on the way", R"({"a":5,"rows":)" + two + "}", "$.a.rows", false},
      {"object selected", R"({"rows":{"a":1,"b":[1]}})", "$.rows", false},
      {"scalars selected", R"({"rows":[1,2,"x",null]})", "$.rows", false},
      {"lists selected", R"({"rows":[[{"a":1}],[{"a":2}]]})", "$.rows", false},
      {"empty list", R"({"rows":[]})", "$.rows", false},
      {"first not a row", R"({"rows":[7,{"a":1},{"a":2}]})", "$.rows", false},
      {"array document", rows, "$.rows", false},
      {"not a plain path", R"({"rows":)" + rows + "}", "$.rows[0]", false},
      {"variable", R"({"rows":)" + rows + "}", "$rows", false},
      {"reserved word", R"({"and":)" + rows + "}", "$.and", true},
      {"dot path", R"({"rows":)" + rows + "}", "rows", true},
      {"dot path in", R"({"a":{"x":1,"b":)" + rows + R"(},"z":[1e400]})", "a.b", true},
      {"dot path first of two", R"({"rows":)" + rows + R"(,"rows":)" + two + "}", "rows", true},
      {"dot path index", R"({"a":[1,)" + rows + "]}", "a.1", true},
      {"dot path wildcard", R"({"list":)" + rows + "}", "l*t", true},
      {"dot path one row", R"({"rows":[{"a":1}]})", "rows", true},
      {"dot path -0", R"({"rows":[{"a":-0},{"a":-0.0}]})", "rows", true},
      {"dot path count", R"({"rows":)" + rows + "}", "rows.#", false},
      {"dot path list", R"({"rows":)" + rows + "}", "rows.#.id", false},
      {"dot path object", R"({"rows":{"a":1}})", "rows", false},
      {"dot path scalars", R"({"rows":[1,2]})", "rows", false},
      {"dot path missing", R"({"rows":)" + rows + "}", "nope", false},
      {"dot path invalid after", R"({"rows":)" + rows + R"(,"x":})", "rows", false},
      {"dot path invalid inside", R"({"rows":[{"a":1},{"a":-}]})", "rows", false},
      {"dot path huge number inside", R"({"rows":[{"a":1},{"a":1e400}]})", "rows", false},
      {"dot path too deep", R"({"rows":[{"a":)" + nested(9998) + R"(},{"a":1}]})", "rows", false},
      {"deep value in a row", R"({"rows":[{"a":)" + nested(9997) + R"(},{"a":1}]})", "$.rows", true},
      {"too deep in a row", R"({"rows":[{"a":)" + nested(9998) + R"(},{"a":1}]})", "$.rows", false},
      {"too deep in a row of the document", "[{\"a\":" + nested(9999) + R"(},{"a":1}])", "", false},
      {"too deep outside a row", "[" + nested(9999) + R"(,{"a":1}])", "", false},
      {"deep value beside", R"({"x":)" + nested(9999) + R"(,"rows":)" + two + "}", "$.rows", true},
      {"too deep beside", R"({"x":)" + nested(10000) + R"(,"rows":)" + two + "}", "$.rows", false},
      {"invalid inside", R"({"rows":[{"a":1},{"a":tru}]})", "$.rows", false},
      {"invalid late inside", R"({"rows":)" + rows.substr(0, rows.size() - 1) + ",{]}", "$.rows", false},
      {"invalid before", R"({"meta":{"a":},"rows":)" + rows + "}", "$.rows", false},
      {"invalid after", R"({"rows":)" + rows + R"(,"z":[1,]})", "$.rows", false},
      {"unclosed", R"({"rows":)" + rows, "$.rows", false},
      {"unclosed inner", R"({"a":{"b":)" + rows + "}", "$.a.b", false},
      {"trailing text", R"({"rows":)" + rows + "} x", "$.rows", false},
      {"huge number after", R"({"rows":)" + rows + R"(,"z":1e400})", "$.rows", false},
      {"huge number inside", R"({"rows":[{"a":1e400},{"a":1}]})", "$.rows", false},
      {"bad UTF-8 after", R"({"rows":)" + rows + ",\"z\":\"\xff\"}", "$.rows", false},
      {"bad UTF-8 key after", R"({"rows":)" + rows + ",\"\xc3\":1}", "$.rows", false},
      {"bad escape before", R"({"m":"\x","rows":)" + rows + "}", "$.rows", false},
  };
  for (bool flatten : {false, true}) {
    for (bool overrides : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (overrides ? " (override columns)" : "") + (flatten ? " (flattened)" : ""));
        Answer tree = frame(c, SIZE_MAX, overrides, flatten);
        Answer streamed = frame(c, 0, overrides, flatten);
        // Shows that the reference really came from the general path; otherwise the comparison
        // below could set the streamed path against itself.
        EXPECT_FALSE(tree.streamed);
        // Flattening has the last word. "scalar then object" is false as listed, true with
        // override columns, and false again once flattening is added, because flattenFallsBack
        // overrules overridesStream.
        EXPECT_EQ(streamed.streamed,
                  (c.streams || (overrides && c.overridesStream)) && !(flatten && c.flattenFallsBack));
        // EXPECT_EQ would print both long texts on a failure; this prints only the excerpt around
        // the first difference.
        EXPECT_TRUE(streamed.text == tree.text) << difference(streamed.text, tree.text);
        // The default route agrees too (it streams large texts only).
        Answer usual = frame(c, jsonframer::detail::Route{}.streamThreshold, overrides, flatten);
        EXPECT_TRUE(usual.text == tree.text) << difference(usual.text, tree.text);
      }
    }
  }
}

// Rows for selectors that filter or project each element: numbers of both
// signs, texts, flags, times, nested objects and lists, sparse members.
std::string elementRows(int n) {
  // Unlike in rowsText, every element is an object and each member keeps one kind throughout, so
  // in the cases built on these rows it is mostly the selector that decides the path.
  std::string s = "[";
  for (int i = 0; i < n; i++) {
    if (i) s += ",\n";
    // Scores have a whole part from -50 to 149 and one decimal: row 0 has -50.0, row 1 has 37 - 50
    // = -13 and so -13.1, row 2 has 24.2. The table leans on this: "score > 0" keeps part of the
    // rows, "score > 1000" none, and "id = 3" exactly one. Days stay within 01 to 09, which keeps
    // the times valid.
    s += "{\"id\":" + std::to_string(i) + ",\"name\":\"user-" + std::to_string(i) + (i % 9 ? "" : "\\u00e9") +
         "\",\"score\":" + std::to_string((i * 37) % 200 - 50) + "." + std::to_string(i % 10) +
         ",\"active\":" + (i % 3 ? "true" : "false") + ",\"time\":\"2024-01-0" + std::to_string(1 + i % 9) +
         "T00:00:00Z\",\"sub\":{\"k\":" + std::to_string(i % 4) + ",\"l\":[" + std::to_string(i) + "]}" +
         ",\"tags\":[" + std::to_string(i % 5) + ",\"t\"]" + (i % 7 ? "" : ",\"extra\":null") + "}";
  }
  return s + "]";
}

TEST(StreamedRowsTest, ElementStepsAndTreePathsAgree) {
  const std::string rows = elementRows(300);
  const std::string doc = R"({"meta":{"page":1},"rows":)" + rows + R"(,"next":null})";
  // In "dot path first" this list sits under a member literally named "rows[score > 0]", so the
  // answer shows whether the selector was taken as a member name or as a filter on the long list.
  const std::string two = R"([{"score":1},{"score":2}])";
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // A case streams when each row can be answered from itself alone and the answer is still a list
  // of rows. Positions, sorting, grouping, the parent and the whole input need more than the row.
  // Some cases are settled only by their results: "none matched" and "one matched" leave no list,
  // since JSONata returns a lone result unwrapped, and 0 * -1 or 1e308 * 10 yields a number left
  // to the general path. The depth allowed is smaller here: nested(100) streams, while
  // nested(9997), which streams under a plain $.rows, does not.
  const Case cases[] = {
      {"filter", doc, "rows[score > 0]", true},
      {"filter from $", doc, "$.rows[score > 0]", true},
      {"two filters", doc, "rows[score > 0][active]", true},
      {"filter on texts", doc, R"(rows[$contains(name, "1")])", true},
      {"projection", doc, R"($.rows.{"id": id, "name": name})", true},
      {"filter then projection", doc, R"(rows[score > 0].{"id": id, "s": score * 2, "n": name & "!"})", true},
      {"projection then filter", doc, R"(rows.{"id": id, "k": sub.k}[k > 1])", true},
      {"projection of parts", doc, R"(rows.{"sub": sub, "tags": tags, "first": tags[0], "none": nothing})", true},
      // A trailing name is read as part of the path, which meets a list.
      {"member of each row", doc, "rows.sub", false},
      {"merged object", doc, R"($.rows[active].$merge([$, {"x": 1}]))", true},
      {"deeper path", R"({"a":{"b":)" + rows + "}}", "$.a.b[score < 10]", true},
      {"timeseries", doc, "rows[score > 0]", true, "timeseries"},
      {"numeric", doc, R"(rows.{"time": time, "v": score})", true, "numeric"},
      {"wide from long", doc, R"(rows.{"time": time, "name": $string(id % 3), "v": score})", true, "timeseries"},
      {"dot path first", R"({"rows[score > 0]":)" + two + R"(,"rows":)" + rows + "}", "rows[score > 0]", true},
      {"nested value", R"({"rows":[{"score":1,"a":)" + nested(100) + R"(},{"score":2,"a":[1]}]})", "rows[score > 0]",
       true},
      // Left to the general path.
      {"index", doc, "rows[0]", false},
      {"number as index", doc, "rows[sub.k]", false},
      {"whole input", doc, "rows[$$.meta.page = 1]", false},
      {"parent", doc, R"(rows.{"p": %.meta})", false},
      {"position", doc, "rows#$i[$i < 3]", false},
      {"focus", doc, R"(rows@$r.{"id": $r.id})", false},
      {"sorted", doc, "rows^(score)", false},
      {"grouped", doc, "rows{name: score}", false},
      {"kept array", doc, "rows[score > 0][]", false},
      {"bound", doc, R"(rows.($x := id; {"x": $x}))", false},
      {"lambda", doc, R"(rows.{"x": $map(tags, function($t) { $t })})", false},
      {"evaluated text", doc, R"(rows.{"t": $eval("id")})", false},
      {"none matched", doc, "rows[score > 1000]", false},
      {"one matched", doc, "rows[id = 3]", false},
      {"texts", doc, "rows.name", false},
      {"lists", doc, "rows.[id, name]", false},
      {"negative zero", doc, R"(rows.{"z": 0 * -1})", false},
      {"infinity", doc, R"(rows.{"z": 1e308 * 10})", false},
      {"type error", doc, R"(rows[score > "a"])", false},
      {"not a row", R"({"rows":[{"score":1},7,{"score":2}]})", "rows[score > 0]", false},
      {"list on the way", R"({"a":[{"b":)" + two + R"(},{"b":)" + two + "}]}", "a.b[score > 0]", false},
      {"object selected", R"({"rows":{"score":1}})", "rows[score > 0]", false},
      {"invalid after", R"({"rows":)" + rows + R"(,"z":[1,]})", "rows[score > 0]", false},
      {"invalid inside", R"({"rows":[{"score":1},{"score":tru}]})", "rows[score > 0]", false},
      {"aggregate", doc, "$sum(rows.score)", false},
      {"deep value in a row", R"({"rows":[{"score":1,"a":)" + nested(9997) + R"(},{"score":2}]})", "rows[score > 0]",
       false},
      {"too deep in a row", R"({"rows":[{"score":1,"a":)" + nested(9998) + R"(},{"score":2}]})", "rows[score > 0]",
       false},
  };
  for (bool flatten : {false, true}) {
    for (bool overrides : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (overrides ? " (override columns)" : "") + (flatten ? " (flattened)" : ""));
        Answer tree = frame(c, SIZE_MAX, overrides, flatten);
        Answer streamed = frame(c, 0, overrides, flatten);
        // The options bring no correction here: a case must take the listed path in all four
        // settings, and setting overridesStream or flattenFallsBack would have no effect.
        EXPECT_EQ(streamed.streamed, c.streams);
        EXPECT_TRUE(streamed.text == tree.text) << difference(streamed.text, tree.text);
      }
    }
  }
}

// The element-wise route looks at the answer's budget and the call as it
// goes: a cancelled call or a budget the frames pass stops it.
TEST(StreamedRowsTest, ElementStepsStopAtTheBudgetAndTheCallsEnd) {
  // Of every 200 rows 149 score above 0, so the filter keeps 14900 of the 20000, enough for the
  // frames to pass the budget below.
  const std::string doc = R"({"rows":)" + elementRows(20000) + "}";
  struct Stop {
    const char* name;
    bool cancel;
    int64_t budget;
    std::string error;
  };
  // 1 << 18 is 262144, the figure quoted in the expected error, so the two have to change
  // together.
  const Stop stops[] = {
      {"a cancelled call", true, 0, "framing stopped: context canceled"},
      {"the answer's budget", false, 1 << 18,
       "answer needs more memory than the answer memory budget of 262144 bytes (set with PLUMA_MAX_ANSWER_MEMORY)"},
  };
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.name);
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    // Cancelled before framing starts, so the outcome does not depend on timing.
    if (stop.cancel) cancel();
    FramerOptions o;
    o.RootSelector = R"(rows[score > 0].{"id": id, "name": name})";
    o.Context = &ctx;
    jsonframer::detail::Route route;
    route.streamThreshold = 0;
    // Declared outside the try block so that it survives the unwinding: the reason for the stop is
    // read from it afterwards.
    base::AnswerScope scope(&ctx, 0, {stop.budget, 0});
    bool unwound = false;
    // A stop is not returned as an error in `r`; it leaves ToFramesRouted as an exception. An
    // exception of another type is not caught here and fails the test.
    try {
      auto r = jsonframer::detail::ToFramesRouted(doc, o, route);
    } catch (const base::AnswerStopped&) {
      unwound = true;
    }
    EXPECT_TRUE(unwound);
    base::Error why = scope.Stopped();
    EXPECT_EQ(why ? why.Message() : "", stop.error);
  }
}

}  // namespace
