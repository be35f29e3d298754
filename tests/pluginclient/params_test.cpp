/*
 * Runs tables of parameter definitions and incoming values, both written as JSON, through
 * PrepareParams and compares the prepared values or the exact error text. The first table covers
 * types, defaults and macros; the second covers parameters computed from other parameters,
 * variables and the time range. Further tests go directly to the helpers for variable substitution
 * and for turning numbers to and from text. The last one uses the PrepareParams overload that
 * takes a time range and a user in place of a macro expander.
 */
#include <gtest/gtest.h>

#include "planning_test_util.h"
#include "sdk/pluginspec/pluginclient/macro_expander.h"
#include "sdk/pluginspec/pluginclient/errors.h"
#include "sdk/pluginspec/pluginclient/value_text.h"

namespace pluginclient {
namespace {

using testing::defs;
using testing::fakeMacros;
using testing::toJSON;
using testing::values;

// One table row. Whether success or failure is expected is not stored separately but read from the
// first character of want, so an expected error text must not begin with an opening brace.
struct PrepareCase {
  const char* name;
  const char* params;  // JSON object
  const char* defs;    // JSON array of parameter definitions
  const char* want;    // prepared values as sorted JSON, or the error text
  // Null means that only the message is compared, which suits errors that carry no marker.
  const base::Error* marker = nullptr;  // expected marker on errors
};

// The fatal assertions return from this helper only, so the calling loop goes on with its next
// case. Values are compared as JSON with sorted keys, which makes the order of the definitions
// irrelevant to the expected text.
void expectOutcome(const PrepareCase& c, const base::Result<ParamValues>& got) {
  std::string want = c.want;
  if (!want.empty() && want[0] == '{') {
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(toJSON(*got), want);
    return;
  }
  ASSERT_FALSE(got.ok()) << toJSON(*got);
  EXPECT_EQ(got.error().Message(), want);
  if (c.marker) {
    // The marker must be found by error identity as well as in the text, since callers can branch
    // on it with base::Is.
    EXPECT_TRUE(base::Is(got.error(), *c.marker));
  }
}

TEST(PrepareParamsTest, TypeRules) {
  // Only some "parameter missing" errors carry this marker. An absent required value or an empty
  // required array does; a required text whose list joins to nothing, such as [""], gives the bare
  // message without the marker's line.
  const base::Error* missing = &ErrMissingQueryParameter();
  const base::Error* missingVar = &ErrMissingVariable();
  // Points that are easy to break: an empty string counts as missing for a parameter, yet is kept
  // as an item of an array. An unknown variable in a default is an error for a required parameter,
  // while an optional one is just left out. A default has its variables replaced when the value is
  // missing from the start, but is used as written when a list joins to empty text. Array items
  // that are not text pass unconverted, so ["t", "False", 3] as booleans becomes [true, false, 3].
  const PrepareCase cases[] = {
      // Missing values and defaults.
      {"absent optional skipped", "{}", R"([{"key": "a"}])", "{}"},
      {"empty string counts as missing", R"({"a": ""})", R"([{"key": "a"}])", "{}"},
      {"absent required", "{}", R"([{"key": "a", "required": true}])",
       "missing query parameter\n\"a\" parameter missing and no default provided", missing},
      {"string default with variable", "{}", R"([{"key": "a", "default": "x-${region}-y"}])",
       R"({"a":"x-eu-y"})"},
      {"required default naming a missing variable", R"({"a": ""})",
       R"([{"key": "a", "required": true, "default": "${nope}${nope_b}"}])",
       "missing variable\nerror substituting variables in default for parameter \"a\": variable "
       "nope not found\nvariable nope_b not found",
       missingVar},
      {"optional default naming a missing variable is left out", R"({"a": ""})",
       R"([{"key": "a", "default": "${nope}"}])", "{}"},
      {"non-string default taken as is", "{}", R"([{"key": "n", "type": "number", "default": 7}])",
       R"({"n":7})"},
      {"undeclared params dropped", R"({"x": 1, "a": "v"})", R"([{"key": "a"}])", R"({"a":"v"})"},

      // string
      {"string with macros", R"({"a": "  ${__from} "})", R"([{"key": "a", "type": "string"}])",
       R"({"a":"1704067200000"})"},
      {"string list joined", R"({"a": ["x", "y"]})", R"([{"key": "a"}])", R"({"a":"x,y"})"},
      {"string list with a number", R"({"a": ["x", 1]})", R"([{"key": "a"}])",
       "error parsing parameter \"a\" as string, value: [x 1]"},
      {"string from number", R"({"a": 1})", R"([{"key": "a"}])",
       "error parsing parameter \"a\" as string, value: 1"},
      {"string from object", R"({"a": {"k": [true, null]}})", R"([{"key": "a"}])",
       "error parsing parameter \"a\" as string, value: map[k:[true <nil>]]"},
      {"empty list text uses the default as written", R"({"a": []})",
       R"([{"key": "a", "default": "${region}"}])", R"({"a":"${region}"})"},
      {"empty list text required", R"({"a": [""]})", R"([{"key": "a", "required": true}])",
       "\"a\" parameter missing and no default provided"},
      {"macro error", R"({"a": "${__fail}"})", R"([{"key": "a"}])", "macro failed"},

      // number
      {"number from from-time seconds", R"({"t": "${__from:date:seconds}"})",
       R"([{"key": "t", "type": "number"}])", R"({"t":1704067200})"},
      {"number from number", R"({"t": 1.5})", R"([{"key": "t", "type": "number"}])",
       R"({"t":1.5})"},
      {"number from big number", R"({"t": 1e22})", R"([{"key": "t", "type": "number"}])",
       R"({"t":1e+22})"},
      {"number from text", R"({"t": "abc"})", R"([{"key": "t", "type": "number"}])",
       "error parsing parameter \"t\" as number, value: abc, error: parsing \"abc\": invalid "
       "syntax"},
      {"number from boolean", R"({"t": true})", R"([{"key": "t", "type": "number"}])",
       "error parsing parameter \"t\" as number, value: true, error: parsing \"true\": invalid "
       "syntax"},
      {"number out of range", R"({"t": "1e999"})", R"([{"key": "t", "type": "number"}])",
       "error parsing parameter \"t\" as number, value: 1e999, error: parsing \"1e999\": value "
       "out of range"},

      // boolean
      {"boolean forms", R"({"a": "T", "b": "0", "c": true, "d": 1})",
       R"([{"key": "a", "type": "boolean"}, {"key": "b", "type": "boolean"},
           {"key": "c", "type": "boolean"}, {"key": "d", "type": "boolean"}])",
       R"({"a":true,"b":false,"c":true,"d":true})"},
      {"boolean from yes", R"({"a": "yes"})", R"([{"key": "a", "type": "boolean"}])",
       "error parsing parameter \"a\" as boolean, value: yes, error: parsing \"yes\": invalid "
       "syntax"},

      // object
      {"object kept", R"({"o": {"b": 1, "a": [2]}})", R"([{"key": "o", "type": "object"}])",
       R"({"o":{"a":[2],"b":1}})"},
      {"object from list", R"({"o": [1]})", R"([{"key": "o", "type": "object"}])",
       "error parsing parameter \"o\" as object, value: [1]"},

      // array
      {"array of numbers", R"({"n": ["1", "2"]})",
       R"([{"key": "n", "type": "array", "itemType": "number"}])", R"({"n":[1,2]})"},
      {"array of booleans", R"({"n": ["t", "False", 3]})",
       R"([{"key": "n", "type": "array", "itemType": "boolean"}])", R"({"n":[true,false,3]})"},
      {"array of strings with macros", R"({"n": [" ${__from}", "", null]})",
       R"([{"key": "n", "type": "array"}])", R"({"n":["1704067200000","",null]})"},
      {"array bad number item", R"({"n": ["x"]})",
       R"([{"key": "n", "type": "array", "itemType": "number"}])",
       "error parsing parameter \"n\" as array of numbers, item value: x, error: parsing \"x\": "
       "invalid syntax"},
      {"array bad boolean item", R"({"n": ["maybe"]})",
       R"([{"key": "n", "type": "array", "itemType": "boolean"}])",
       "error parsing parameter \"n\" as array of booleans, item value: maybe, error: parsing "
       "\"maybe\": invalid syntax"},
      {"array object items", R"({"n": ["{}"]})",
       R"([{"key": "n", "type": "array", "itemType": "object"}])",
       "object array items are currently not supported for parameters, parameter \"n\", item "
       "value: {}"},
      {"array unknown item type drops text", R"({"n": ["a", 1]})",
       R"([{"key": "n", "type": "array", "itemType": "date"}])", R"({"n":[1]})"},
      {"array not a list", R"({"n": "a"})", R"([{"key": "n", "type": "array"}])",
       "error parsing parameter \"n\" as array, value: a"},
      {"empty array uses list default", R"({"n": []})",
       R"([{"key": "n", "type": "array", "default": ["d"]}])", R"({"n":["d"]})"},
      {"empty array kept when optional", R"({"n": []})", R"([{"key": "n", "type": "array"}])",
       R"({"n":[]})"},
      {"empty array required", R"({"n": []})",
       R"([{"key": "n", "type": "array", "required": true}])",
       "missing query parameter\n\"n\" parameter missing and no default provided", missing},
      {"missing array with string default", "{}",
       R"([{"key": "n", "type": "array", "default": "a"}])",
       "error parsing parameter \"n\" as array, value: a"},

      {"unknown type", R"({"a": "x"})", R"([{"key": "a", "type": "date"}])",
       "unknown parameter type \"date\" for parameter \"a\""},
  };
  // region is the only variable defined, so ${nope} and ${nope_b} in the table are the missing
  // ones.
  const Variables vars{{"region", "eu"}};
  for (const auto& c : cases) {
    // Puts the case name into each failure message, as all the cases share the same assertion
    // lines.
    SCOPED_TRACE(c.name);
    auto got = PrepareParams(values(c.params), defs(c.defs), vars, fakeMacros());
    expectOutcome(c, got);
  }
}

// The spaces around the text survive here, whereas the table above expects them gone once an
// expander is given. Trimming therefore belongs to the macro step and must not move into the
// general handling of strings.
TEST(PrepareParamsTest, NoMacroExpanderLeavesTextsAlone) {
  auto got = PrepareParams(values(R"({"a": " ${__from} "})"), defs(R"([{"key": "a"}])"), {}, {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->at("a"), json::Value(" ${__from} "));
}

// Parameters built from other parameters: {key} in defaults, expressions
// over the parameters prepared before (and the parameter's own value),
// $variables and the time range; each in dependency order.
TEST(PrepareParamsTest, ParametersBuiltFromOthers) {
  const base::Error* missing = &ErrMissingQueryParameter();
  // The raw strings use the delimiter j because expressions such as $base64encode(k) put a closing
  // parenthesis right before a quote, which would end a plain raw string early. In the url case
  // {db} becomes eu-1 and {gone}, declared but without a value, becomes empty, while the
  // undeclared {x} and the parameter's own {url} stay as written. In the startkey case
  // $string([start]) gives ["a\"b"], and cutting one character from each end leaves the quoted
  // text without its brackets. The computed result is then converted to the declared type: '2' &
  // '.5' becomes the number 2.5.
  const PrepareCase cases[] = {
      {"expression over another parameter", R"j({"k": "foo"})j",
       R"j([{"key": "k"}, {"key": "b64", "expression": "$base64encode(k)"}])j", R"j({"b64":"Zm9v","k":"foo"})j"},
      {"listed before what it refers to", R"j({"field": "used"})j",
       R"j([{"key": "q", "expression": "'SELECT ' & field & ' FROM ' & m"},
           {"key": "m", "default": "disk"}, {"key": "field"}])j",
       R"j({"field":"used","m":"disk","q":"SELECT used FROM disk"})j"},
      {"placeholder in a default, after the parameter it names", "{}",
       R"j([{"key": "url", "default": "/db/{db}/{gone}/{x} ${region} {url}"}, {"key": "db", "default": "${region}-1"},
           {"key": "gone"}])j",
       R"j({"db":"eu-1","url":"/db/eu-1//{x} eu {url}"})j"},
      {"placeholders inside an object default", R"j({"k": "a\"b"})j",
       R"j([{"key": "sel", "type": "object", "default": {"key": {"$gt": "{k}"}, "n": [1, "{k}"]}}, {"key": "k"}])j",
       R"j({"k":"a\"b","sel":{"key":{"$gt":"a\"b"},"n":[1,"a\"b"]}})j"},
      {"own value under its own key", R"j({"n": 500})j",
       R"j([{"key": "n", "type": "number", "expression": "$min([n, 100])"}])j", R"j({"n":100})j"},
      {"own default under its own key", "{}",
       R"j([{"key": "k", "default": "Abc", "expression": "$lowercase(k)"}])j", R"j({"k":"abc"})j"},
      {"JSON-quoted start key", R"j({"start": "a\"b"})j",
       R"j([{"key": "start"},
           {"key": "startkey", "expression": "($j := $string([start]); $substring($j, 1, $length($j) - 2))"}])j",
       R"j({"start":"a\"b","startkey":"\"a\\\"b\""})j"},
      {"variables and the time range", "{}",
       R"j([{"key": "a", "expression": "$variables.region & ':' & $string($from) & '-' & $string($to)"}])j",
       R"j({"a":"eu:1704067200000-1704070800000"})j"},
      {"a number computed for a text parameter", R"j({"xs": ["a", "b"]})j",
       R"j([{"key": "xs", "type": "array"}, {"key": "n", "expression": "$count(xs)"}])j",
       R"j({"n":"2","xs":["a","b"]})j"},
      {"typed after the expression", R"j({"a": "2"})j",
       R"j([{"key": "a"}, {"key": "n", "type": "number", "expression": "a & '.5'"}])j", R"j({"a":"2","n":2.5})j"},
      {"nothing computed: left out", "{}", R"j([{"key": "a", "expression": "nothing.here"}])j", "{}"},
      {"empty text computed: left out", "{}", R"j([{"key": "a", "expression": "''"}])j", "{}"},
      {"nothing computed for a required parameter", "{}",
       R"j([{"key": "a", "required": true, "expression": "nothing.here"}])j",
       "missing query parameter\n\"a\" parameter missing and no default provided", missing},
      {"an expression that does not compile", "{}", R"j([{"key": "a", "expression": "b +"}])j",
       "the expression of parameter \"a\" does not compile: Unexpected end of expression"},
      {"an evaluation error", "{}", R"j([{"key": "a", "expression": "$number('x')"}])j",
       "error evaluating the expression of parameter \"a\": Unable to cast value to a number: \"x\""},
      {"unbounded recursion stops", "{}",
       R"j([{"key": "a", "expression": "($f := function($n) { $n = 0 ? 0 : 1 + $f($n - 1) }; $f(1000000))"}])j",
       "error evaluating the expression of parameter \"a\": Stack overflow error: Check for non-terminating recursive "
       "function.  Consider rewriting as tail-recursive."},
      {"a cycle", "{}",
       R"j([{"key": "x"}, {"key": "a", "expression": "b"}, {"key": "b", "default": "{c}"},
           {"key": "c", "expression": "a"}])j",
       "parameters refer to each other in a cycle: a -> b -> c -> a"},
  };

  const Variables vars{{"region", "eu"}};
  // The range spans one hour, and its ends are the two millisecond values that the case with $from
  // and $to expects.
  macros::TimeRange range{utils::Instant::FromUnixMilli(1704067200000), utils::Instant::FromUnixMilli(1704070800000)};
  const base::Context ctx = base::Context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scope holds the addresses of the range and the context, so both are declared outside the
    // loop and outlive each call.
    auto got = PrepareParams(values(c.params), defs(c.defs), vars, fakeMacros(), ExpressionScope{&range, &ctx});
    expectOutcome(c, got);
  }
}

// The call's end stops an expression that is still running.
TEST(PrepareParamsTest, ExpressionStopsWithItsCall) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // Cancelling before the call keeps the test free of timing: the evaluation meets a context that
  // has already ended, however fast the machine is.
  cancel();
  // Mapping ten thousand items gives the evaluator enough steps to notice the cancelled context.
  // The range is null, which is fine for an expression that does not refer to the time range.
  auto got = PrepareParams(values("{}"), defs(R"j([{"key": "a", "expression": "$sum($map([1..10000], function($v) { $v * 2 }))"}])j"), {},
                           fakeMacros(), ExpressionScope{nullptr, &ctx});
  ASSERT_FALSE(got.ok());
  // A result of 0 from rfind with start position 0 means that the message begins with this text.
  // The reason after it comes from the context and is left open.
  EXPECT_EQ(got.error().Message().rfind("error evaluating the expression of parameter \"a\": evaluation stopped: ", 0),
            0u)
      << got.error().Message();
}

// The strict flag changes only the error, not the text: "${missing}-${a}-${other}" gives "-1-"
// either way, and strict mode adds one line for each missing name. A variable that exists but is
// empty is likewise reported in strict mode only.
TEST(SubstituteVariablesTest, Rules) {
  // The name b_c-d shows that underscores and hyphens are allowed in a reference. Digits are not,
  // so ${a1} in the table stays as written even in strict mode.
  const Variables vars{{"a", "1"}, {"b_c-d", "2"}, {"empty", ""}};
  struct {
    const char* text;
    bool strict;
    const char* want;
    // Empty stands for no error, because Message() of an empty error is compared with it directly.
    const char* wantErr;
  } cases[] = {
      {"plain", true, "plain", ""},
      {"${a}/${b_c-d}/${a}", true, "1/2/1", ""},
      {"x${empty}y", false, "xy", ""},
      {"x${empty}y", true, "xy", "variable empty has no value"},
      // Time macros are left for macro expansion.
      {"${__from}-${__to} ${__timeFrom}/${__timeTo} ${__from:date}", true,
       "${__from}-${__to} ${__timeFrom}/${__timeTo} ${__from:date}", ""},
      {"${missing}-${a}-${other}", false, "-1-", ""},
      {"${missing}-${a}-${other}", true, "-1-", "variable missing not found\nvariable other not found"},
      {"${a1} ${} $a {a}", true, "${a1} ${} $a {a}", ""},  // not variable references
      {"${${a}}", true, "${1}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The replaced text is not scanned again: in "${${a}}" the inner reference turns into 1 and
    // the result stays "${1}".
    auto [text, err] = substituteVariablesInDefault(c.text, vars, c.strict);
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(err.Message(), c.wantErr);
  }
}

// These forms end up in error messages and in values sent as text, so the switch to exponents is
// fixed from both sides: 1e20 is written out in full and 1e21 is not, 0.0001 stays decimal and
// 0.00001 becomes 1e-05.
TEST(ValueTextTest, Forms) {
  EXPECT_EQ(FormatValue(json::Value(1e20)), "100000000000000000000");
  EXPECT_EQ(FormatValue(json::Value(1e21)), "1e+21");
  EXPECT_EQ(FormatValue(json::Value(0.0001)), "0.0001");
  EXPECT_EQ(FormatValue(json::Value(0.00001)), "1e-05");
  EXPECT_EQ(FormatValue(json::Value()), "<nil>");
  // The whole text has to be a number. A plus sign, a missing leading zero and infinity are
  // accepted.
  EXPECT_EQ(*ParseNumberText("+1.5e3"), 1500);
  EXPECT_EQ(*ParseNumberText(".5"), 0.5);
  EXPECT_EQ(*ParseNumberText("-Inf"), -std::numeric_limits<double>::infinity());
  // A value too small for a double becomes 0 without an error, unlike the overflowing 1e999 in the
  // parameter table, which is reported as out of range.
  EXPECT_EQ(*ParseNumberText("1e-400"), 0);
  // Nothing is trimmed or skipped here: surrounding spaces, digit separators, a hexadecimal
  // prefix, a lone sign and an exponent without digits on both sides all fail.
  for (const char* bad : {"", "-", "1e", "0x10", "1_000", " 1", "1 ", "e5"})
    EXPECT_FALSE(ParseNumberText(bad).ok()) << bad;
}

}  // namespace
}  // namespace pluginclient

namespace pluginclient {
namespace {

// Checks the real query macros, where the tests above use a fake expander. The three parameters
// have different sources: the start of the range in seconds, the user's login, and the start of
// the range in milliseconds.
TEST(PrepareParamsTest, WithQueryMacros) {
  // FromUnix takes seconds, so 1704067200 here matches the 1704067200000 milliseconds that a plain
  // ${__from} prints.
  macros::TimeRange range{utils::Instant::FromUnix(1704067200), utils::Instant::FromUnix(1704070800)};
  auto got = PrepareParams(
      testing::values(R"({"t": "${__from:date:seconds}", "u": "${__user.login}", "s": " ${__from} "})"),
      testing::defs(R"([{"key": "t", "type": "number"}, {"key": "u"}, {"key": "s"}])"), {}, range,
      macros::User{"alice", "Alice", "a@example.com"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The date:seconds form yields text that is then converted to a number for t, while s keeps its
  // digits as a string and loses the spaces around them.
  EXPECT_EQ(testing::toJSON(*got), R"({"s":"1704067200000","t":1704067200,"u":"alice"})");

  // Without a user the login macro is neither an error nor replaced by empty text; the placeholder
  // stays in the value.
  auto noUser = PrepareParams(testing::values(R"({"u": "${__user.login}"})"),
                              testing::defs(R"([{"key": "u"}])"), {}, range, std::nullopt);
  ASSERT_TRUE(noUser.ok());
  EXPECT_EQ(noUser->at("u"), json::Value("${__user.login}"));
}

}  // namespace
}  // namespace pluginclient
