/*
 * Runs jq filters on JSON values and compares the outputs or the error text. Plain cases go
 * through runJq, which folds compile errors, run errors and results into one string. The last test
 * covers evaluation under a context, which has to end filters that would otherwise keep running.
 */
#include "framing/utils/jq.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "framing/jsonframer/framer.h"
#include "json/parse.h"
#include "json/write.h"

namespace {

// The outputs are wrapped in one list, so no output reads [] and a single list output reads
// [[1,2]]. Keys are written sorted, which keeps the expected text stable. The input must be valid
// JSON, as the parse result is dereferenced unchecked.
std::string runJq(const char* filter, const char* input) {
  auto p = utils::JqProgram::Compile(filter);
  if (!p.ok()) return "compile: " + p.error().Message();
  auto r = (*p)->Run(*json::Parse(input));
  if (!r.ok()) return "run: " + r.error().Message();
  return *json::WriteSorted(json::Value(*r));
}

TEST(JqTest, Outputs) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {".items[]", R"({"items":[1,2]})", "[1,2]"},
      {".items", R"({"items":[1,2]})", "[[1,2]]"},
      {"empty", "{}", "[]"},
      {".a | {z: ., b: [true, null, \"s\"]}", R"({"a":{"x":1}})", R"([{"b":[true,null,"s"],"z":{"x":1}}])"},
      {"1, halt, 2", "null", "[1]"},
      {"env, $ENV", "null", "[{},{}]"},
      {"def f: .+1; f # trailing comment", "1", "[2]"},
      {".a.b", R"({"a":5})", "run: Cannot index number with string \"b\""},
      {"error(\"boom\")", "null", "run: boom"},
      {"error({a:1})", "null", R"(run: {"a":1} (not a string))"},
  };
  for (const auto& [f, in, want] : cases) EXPECT_EQ(runJq(f, in), want) << f;
}

TEST(JqTest, CompileErrorsCarryTheMessage) {
  auto p = utils::JqProgram::Compile(".[");
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().Message().find("syntax error"), std::string::npos) << p.error().Message();
  EXPECT_FALSE(utils::JqProgram::Compile("import \"a\" as $x; .").ok());
}

TEST(JqTest, DeepValuesConvertWithoutRecursion) {
  // 5000 nested lists; the value has to survive the way into jq and back out unchanged.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  auto v = json::Parse(deep);
  ASSERT_TRUE(v.ok());
  auto p = utils::JqProgram::Compile(".");
  ASSERT_TRUE(p.ok());
  auto r = (*p)->Run(*v);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*json::Write((*r)[0]), deep);
}

}  // namespace

namespace {

// Filters that never end stop once their call does: at its deadline or when
// it is cancelled; the root selection reports it as a jq execution error.
TEST(JqTest, EndlessFiltersStopWithTheirCall) {
  // None of these yields an output before it is stopped: one calls itself, the others work through
  // 1e18 numbers.
  for (const char* filter : {"def f: f; f", "last(range(1e18))", "reduce range(1e18) as $x (0; .+1)"}) {
    SCOPED_TRACE(filter);
    // Each filter gets its own deadline, since an expired context would stop the next one at once.
    auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::milliseconds(200));
    auto r = jsonframer::GetRootData("{}", filter, "jq", &ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "error while executing JQ\nevaluation stopped: context deadline exceeded");
  }
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // The init capture gives the thread its own copy of cancel; C++17 does not let a lambda capture
  // a structured binding by name.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto p = utils::JqProgram::Compile("def f: f; f");
  ASSERT_TRUE(p.ok());
  auto r = (*p)->Run(json::Value(), &ctx);
  // Joined before the assertion below, which returns on failure: destroying a joinable thread ends
  // the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "evaluation stopped: context canceled");
  // Filters of live calls are left alone.
  auto live = base::Context::Background();
  auto again = utils::JqProgram::Compile(".a");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE((*again)->Run(*json::Parse(R"({"a":1})"), &live).ok());
}

}  // namespace
