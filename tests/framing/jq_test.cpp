#include "framing/utils/jq.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/write.h"

namespace {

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
