// API behaviour of the JSONata engine beyond the conformance suite:
// undefined vs. values, error details, limits against hostile expressions,
// and concurrent evaluation of one compiled expression.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "json/parse.h"
#include "jsonata/jsonata.h"

namespace {

// The result is dereferenced unchecked, so the text must be valid JSON.
json::Value parseJson(const std::string& s) { return *json::Parse(s); }

// An error that is not a JSONata error gives an empty string, which matches none of the codes
// expected here.
std::string errorCode(const base::Error& e) {
  const jsonata::Error* je = jsonata::AsError(e);
  return je ? je->code : "";
}

// One row of a table test. A null pointer as result means undefined, which differs from the text
// "null", a JSON null that the expression returned.
struct Case {
  const char* expr;
  const char* input;   // nullptr: no input
  const char* result;  // nullptr: undefined; "!CODE": error
};

TEST(Jsonata, EvaluatesTable) {
  // Some rows pin down easily missed rules: $round takes halves to the even neighbour, so 2.5
  // gives 2 and 3.5 gives 4; items[] keeps a single match as an array; and the range of 20000000
  // numbers has to fail with an error instead of being built.
  const Case cases[] = {
      {"$.headers", R"({"headers":{"B":"2","A":"1"}})", R"({"B":"2","A":"1"})"},
      {"missing", R"({"a":1})", nullptr},
      {"$sum(items.(price * qty))", R"({"items":[{"price":2,"qty":3},{"price":1.5,"qty":2}]})", "9"},
      {"items[qty > 2].name", R"({"items":[{"name":"a","qty":3},{"name":"b","qty":1}]})", R"("a")"},
      {"items[].name", R"({"items":[{"name":"a"}]})", R"(["a"])"},
      {"$count($)", nullptr, "0"},
      {"$round(2.5) & '/' & $round(3.5)", nullptr, R"("2/4")"},
      {"[1..3].($ * 2)", nullptr, "[2,4,6]"},
      {"$lowercase(1)", nullptr, "!T0410"},
      {"1 +", nullptr, "!S0207"},
      {"[1..20000000]", nullptr, "!D2014"},
      {"$match(\"ab\", /(?<=a)b/)", nullptr, "!S0303"},
      // Decoded bytes must be well-formed UTF-8: overlong forms, surrogates
      // and code points past U+10FFFF fail as in the reference.
      {"$decodeUrlComponent('%E2%82%AC')", nullptr, R"("€")"},
      {"$decodeUrlComponent('%C0%80')", nullptr, "!D3140"},
      {"$decodeUrlComponent('%ED%A0%80')", nullptr, "!D3140"},
      {"$decodeUrlComponent('%F4%90%80%80')", nullptr, "!D3140"},
      {"$decodeUrl('%E0%80%AF')", nullptr, "!D3140"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    auto expr = jsonata::Expression::Compile(c.expr);
    json::Value input = c.input ? parseJson(c.input) : json::Value();
    // Compile and evaluation errors end up in the same r, so a row need not say at which stage its
    // error arises.
    auto r = expr.ok() ? expr->Evaluate(c.input ? &input : nullptr)
                       : base::Result<std::optional<json::Value>>(expr.error());
    // No JSON text starts with an exclamation mark, so the prefix cannot be confused with an
    // expected value; adding 1 skips it.
    if (c.result && c.result[0] == '!') {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(errorCode(r.error()), c.result + 1) << r.error().Message();
    } else if (!c.result) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(**r, parseJson(c.result));
    }
  }
}

// Runs over many records of a document (field steps, literal indexes,
// $distinct), field paths on one value and number/text rendering take fast
// paths; the answers are the reference implementation's.
TEST(Jsonata, RecordRunsMatchReference) {
  // An index after a field step applies to each record, not to the joined list. For r.t[0], [1,2]
  // gives 1, the empty array and the missing field give nothing, the bare 3 counts as a list of
  // one, and [[4,5],6] gives [4,5], which is flattened into the answer: [1,3,4,5,"x"]. Negative
  // indexes count from the end, and 1.7 is rounded down to 1.
  const Case cases[] = {
      {R"(r.b)", R"({"r":[{"a":1,"b":2},{"b":3,"a":4},{"a":5},{"c":1,"d":2,"b":[6,7]},{"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"b":"wide"},{"b":{"x":1}}]})", R"([2,3,6,7,"wide",{"x":1}])"},
      {R"($count(r.b))", R"({"r":[{"a":1,"b":2},{"b":3,"a":4},{"a":5},{"c":1,"d":2,"b":[6,7]},{"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"b":"wide"},{"b":{"x":1}}]})", R"(6)"},
      {R"(r.t[0])", R"({"r":[{"t":[1,2]},{"t":[]},{"t":3},{"u":1},{"t":[[4,5],6]},{"t":["x"]}]})", R"([1,3,4,5,"x"])"},
      {R"(r.t[-1])", R"({"r":[{"t":[1,2]},{"t":[]},{"t":3},{"u":1},{"t":[[4,5],6]},{"t":["x"]}]})", R"([2,3,6,"x"])"},
      {R"(r.t[1.7])", R"({"r":[{"t":[1,2]},{"t":[]},{"t":3},{"u":1},{"t":[[4,5],6]},{"t":["x"]}]})", R"([2,6])"},
      {R"(r.t[5])", R"({"r":[{"t":[1,2]},{"t":[]},{"t":3},{"u":1},{"t":[[4,5],6]},{"t":["x"]}]})", nullptr},
      {R"(r.t[0][0])", R"({"r":[{"t":[1,2]},{"t":[]},{"t":3},{"u":1},{"t":[[4,5],6]},{"t":["x"]}]})", R"([1,3,4,"x"])"},
      {R"(r.t[0][$ > 1])", R"({"r":[{"t":[1,2]},{"t":[[4,5],6]},{"t":[3]}]})", R"([4,5,3])"},
      {R"($count(r.t[0]))", R"({"r":[{"t":[1,2]},{"t":[]},{"t":3},{"u":1},{"t":[[4,5],6]},{"t":["x"]}]})", R"(5)"},
      {R"(r[0].t[0])", R"({"r":[{"t":[[1,2]]}]})", R"([1,2])"},
      {R"(r.t[0])", R"({"r":{"t":[[1,2],[3]]}})", R"([1,2])"},
      {R"(r[b.c = 1].a)", R"({"r":[{"a":1,"b":{"c":1}},{"a":2,"b":[{"c":2},{"c":1}]},{"a":3},{"a":4,"b":{"c":[0,1]}},{"a":5,"b":{"c":2}}]})",
       R"(1)"},
      {R"(r.{'a': a, 'c': b.c})", R"({"r":[{"a":1,"b":{"c":1}},{"a":2,"b":[{"c":2},{"c":1}]},{"a":3},{"a":4,"b":{"c":[0,1]}}]})",
       R"([{"a":1,"c":1},{"a":2,"c":[2,1]},{"a":3},{"a":4,"c":[0,1]}])"},
      {R"($distinct(r))", R"({"r":[{"a":1,"b":[1,2]},{"b":[1,2],"a":1},{"a":1,"b":[2,1]},1,1.0,"1",[1],[1],null,null,true,{"a":1},{}]})", R"([{"a":1,"b":[1,2]},{"a":1,"b":[2,1]},1,"1",[1],null,true,{"a":1},{}])"},
      {R"($distinct(r.c))", R"({"r":[{"c":"x"},{"c":"y"},{"c":"x"},{"c":1},{"c":"1"},{"c":1}]})", R"(["x","y",1,"1"])"},
      {R"($distinct([1..40].($ % 20)))", nullptr, R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,0])"},
      {R"($distinct([0, -0, 0.0]))", nullptr, R"([0])"},
      {R"($distinct([{"a":[1]},{"a":[2]},{"a":[1]},[[1],[2]],[[2],[1]],[[1],[2]]]))", nullptr,
       R"([{"a":[1]},{"a":[2]},[[1],[2]],[[2],[1]]])"},
      {R"($string([0.1+0.2, 1e21, 1e-7, 1e-6, 123456789.123456789, -0.5, 100, 1.5e300, 2.5e-300, 1/3, 12345678901234567890]))", nullptr, R"("[0.3,1e+21,1e-7,0.000001,123456789.123457,-0.5,100,1.5e+300,2.5e-300,0.333333333333333,12345678901234567000]")"},
      {R"($string({"a\"b": "x\ny\u0001\\z", "u": "é"}))", nullptr, R"("{\"a\\\"b\":\"x\\ny\\u0001\\\\z\",\"u\":\"é\"}")"},
      {R"([0.1+0.2, 1e21, 1/3] & '')", nullptr, R"("[0.3,1e+21,0.333333333333333]")"},
  };
  // No row here expects an error, so both compiling and evaluating must succeed. For $distinct the
  // expected lists keep the order of first appearance: [1..40].($ % 20) yields 1 to 19, then 0
  // from 20, and the numbers from 21 on add nothing new.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    auto expr = jsonata::Expression::Compile(c.expr);
    ASSERT_TRUE(expr.ok()) << expr.error().Message();
    json::Value input = c.input ? parseJson(c.input) : json::Value();
    auto r = expr->Evaluate(c.input ? &input : nullptr);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    if (!c.result) {
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(**r, parseJson(c.result));
    }
  }
}

// The token is the function name without its dollar sign. The position is only required to be
// positive, so the test does not fix how offsets are counted.
TEST(Jsonata, ErrorCarriesCodePositionAndToken) {
  auto expr = jsonata::Expression::Compile("  $uppercase(42)");
  ASSERT_TRUE(expr.ok());
  auto r = expr->Evaluate(nullptr);
  ASSERT_FALSE(r.ok());
  const jsonata::Error* e = jsonata::AsError(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "T0410");
  EXPECT_EQ(e->token, "uppercase");
  EXPECT_GT(e->position, 0);
  EXPECT_EQ(r.error().Message(), "Argument 1 of function \"uppercase\" does not match function signature");
}

TEST(Jsonata, BindingsAreVariables) {
  auto expr = jsonata::Expression::Compile("$x & '-' & $y.z");
  ASSERT_TRUE(expr.ok());
  // The keys are variable names without the dollar sign: x is read as $x, and $y.z steps into the
  // object bound to y, which gives "a-b". There is no input, so the whole answer comes from the
  // bindings.
  json::Object b = parseJson(R"({"x":"a","y":{"z":"b"}})").asObject();
  auto r = expr->Evaluate(nullptr, &b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r, json::Value("a-b"));
}

TEST(Jsonata, HostileNestingFailsCleanly) {
  // Parser: deep nesting of brackets.
  std::string deep(200000, '[');
  // 200000 open brackets would exhaust the stack of a recursive parser that had no depth limit.
  // Only the failure is asserted, not its code.
  auto p = jsonata::Expression::Compile(deep);
  ASSERT_FALSE(p.ok());
  // Evaluator: unbounded non-tail recursion, with and without a depth limit.
  auto expr = jsonata::Expression::Compile("($f := function($n){ 1 + $f($n + 1) }; $f(0))");
  ASSERT_TRUE(expr.ok());
  auto r = expr->Evaluate(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errorCode(r.error()), "U1001");
  jsonata::Options o;
  o.maxDepth = 100;
  // The same compiled expression runs again under a smaller limit; the limits belong to the
  // evaluation, not to the expression.
  r = expr->Evaluate(nullptr, nullptr, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errorCode(r.error()), "U1001");
}

// The call is in tail position and never returns a value, so the time limit is what has to end it.
// The code is the same U1001 as for excessive depth.
TEST(Jsonata, TimeLimitStopsEndlessTailRecursion) {
  auto expr = jsonata::Expression::Compile("($inf := function(){ $inf() }; $inf())");
  ASSERT_TRUE(expr.ok());
  jsonata::Options o;
  o.timeLimit = std::chrono::milliseconds(50);
  auto r = expr->Evaluate(nullptr, nullptr, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errorCode(r.error()), "U1001");
}

// Each step lowers $n and raises $acc by one, so 20000 steps end with 20000. The recursive call
// sits in a branch of the conditional and must still count as a tail call; otherwise the depth
// would grow with $n.
TEST(Jsonata, TailCallsRunInConstantStack) {
  auto expr = jsonata::Expression::Compile(
      "($loop := function($n, $acc){ $n = 0 ? $acc : $loop($n - 1, $acc + 1) }; $loop(20000, 0))");
  ASSERT_TRUE(expr.ok());
  auto r = expr->Evaluate(nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(**r, json::Value(20000));
}

TEST(Jsonata, OneCompiledExpressionManyThreads) {
  auto expr = jsonata::Expression::Compile(
      "($double := function($v){ $v * 2 }; $sum($map(values, $double)) & ':' & $uppercase(name))");
  ASSERT_TRUE(expr.ok());
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed, and the counts are read only
  // after all threads have been joined.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; expr and failures are captured
    // by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      json::Value in = parseJson(R"({"values":[1,2,)" + std::to_string(t) + R"(],"name":"t)" + std::to_string(t) + "\"}");
      // Input and answer differ per thread, so state leaking between evaluations would show. For t
      // = 3 the values 1, 2 and 3 double to a sum of 12, and the answer is "12:T3".
      std::string want = std::to_string(2 * (3 + t)) + ":T" + std::to_string(t);
      for (int i = 0; i < 300; ++i) {
        auto r = expr->Evaluate(&in);
        if (!r.ok() || !r->has_value() || **r != json::Value(want)) ++failures[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
