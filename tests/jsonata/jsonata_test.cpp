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

json::Value parseJson(const std::string& s) { return *json::Parse(s); }

std::string errorCode(const base::Error& e) {
  const jsonata::Error* je = jsonata::AsError(e);
  return je ? je->code : "";
}

struct Case {
  const char* expr;
  const char* input;   // nullptr: no input
  const char* result;  // nullptr: undefined; "!CODE": error
};

TEST(Jsonata, EvaluatesTable) {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    auto expr = jsonata::Expression::Compile(c.expr);
    json::Value input = c.input ? parseJson(c.input) : json::Value();
    auto r = expr.ok() ? expr->Evaluate(c.input ? &input : nullptr)
                       : base::Result<std::optional<json::Value>>(expr.error());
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
  json::Object b = parseJson(R"({"x":"a","y":{"z":"b"}})").asObject();
  auto r = expr->Evaluate(nullptr, &b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r, json::Value("a-b"));
}

TEST(Jsonata, HostileNestingFailsCleanly) {
  // Parser: deep nesting of brackets.
  std::string deep(200000, '[');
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
  r = expr->Evaluate(nullptr, nullptr, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errorCode(r.error()), "U1001");
}

TEST(Jsonata, TimeLimitStopsEndlessTailRecursion) {
  auto expr = jsonata::Expression::Compile("($inf := function(){ $inf() }; $inf())");
  ASSERT_TRUE(expr.ok());
  jsonata::Options o;
  o.timeLimit = std::chrono::milliseconds(50);
  auto r = expr->Evaluate(nullptr, nullptr, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errorCode(r.error()), "U1001");
}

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
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      json::Value in = parseJson(R"({"values":[1,2,)" + std::to_string(t) + R"(],"name":"t)" + std::to_string(t) + "\"}");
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
