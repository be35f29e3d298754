/*
 * Checks how a query definition and its parameter values become a request: path and query string,
 * JSON body, then the whole plan. The table tests parse JSON texts into definitions and values and
 * call one step directly. The fixture tests go through PlanQuery, whose inputs point at fixture
 * members, so a test may change a member and plan again.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "planning_test_util.h"
#include "sdk/pluginspec/pluginclient/errors.h"
#include "sdk/pluginspec/pluginclient/plan.h"

namespace pluginclient {
namespace {

using testing::defs;
using testing::values;

// `paramDefs` is a JSON array that goes through the lenient reader; text that doesn't parse is
// recorded as a test failure and the test runs on. `method` is kept exactly as given, since casing
// and the empty default are themselves under test.
pluginspec::Query definition(std::string path, std::string paramDefs, std::string method = "") {
  pluginspec::Query q;
  q.path = std::move(path);
  q.method = std::move(method);
  q.params = defs(paramDefs);
  return q;
}

// Writes one k=item per value, in the map's own order and without escaping. Expected texts
// therefore show decoded values: a written `SELECT+1%2B1` is compared as `SELECT 1+1`. A key with
// an empty list leaves no trace.
std::string valuesText(const UrlValues& v) {
  std::string out;
  for (const auto& [k, list] : v)
    for (const auto& item : list) out += (out.empty() ? "" : "&") + k + "=" + item;
  return out;
}

// Every case uses a path with `{id}` twice, so a filled value must show up in both spots, and a
// case that gives no path value expects the placeholders untouched.
TEST(HandleQueryParamsTest, Placement) {
  struct {
    const char* name;
    const char* params;
    const char* defs;
    const char* wantPath;  // from the definition path "/items/{id}/{id}"
    const char* wantValues;
    // Empty means the call must succeed; otherwise it is the exact message, and the wanted path
    // and values are not looked at.
    const char* wantErr;
  } cases[] = {
      {"query and path, slash kept", R"({"b": "2 x", "a": 1.5, "id": "x/y", "flag": true})",
       R"([{"key": "a", "in": "query", "type": "number"}, {"key": "b", "in": "query"},
           {"key": "id", "in": "path"}, {"key": "flag", "in": "query", "type": "boolean"}])",
       "/items/x/y/x/y", "a=1.5&b=2 x&flag=true", ""},
      {"array joined, empty items dropped", R"({"a": ["a", "", "b"]})",
       R"([{"key": "a", "in": "query", "type": "array"}])", "/items/{id}/{id}", "a=a,b", ""},
      {"array of non-text skipped", R"({"a": [1, 2]})",
       R"([{"key": "a", "in": "query", "type": "array"}])", "/items/{id}/{id}", "", ""},
      {"array into path", R"({"id": ["p", "q"]})", R"([{"key": "id", "in": "path", "type": "array"}])",
       "/items/p,q/p,q", "", ""},
      {"array not a list", R"({"a": "x"})", R"([{"key": "a", "in": "query", "type": "array"}])",
       "", "", "error parsing parameter \"a\" as array, value: x"},
      {"object refused", R"({"o": {}})", R"([{"key": "o", "in": "query", "type": "object"}])", "",
       "", "handling parameter \"o\" as object not supported yet"},
      {"empty text skipped", R"({"a": ""})", R"([{"key": "a", "in": "query"}])",
       "/items/{id}/{id}", "", ""},
      {"body and undeclared ignored", R"({"a": "1", "z": "2"})", R"([{"key": "a", "in": "body"}])",
       "/items/{id}/{id}", "", ""},
      {"first definition of a key wins", R"({"a": "1"})",
       R"([{"key": "a", "in": "header"}, {"key": "a", "in": "query"}])", "/items/{id}/{id}", "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = HandleQueryParams(values(c.params), definition("/items/{id}/{id}", c.defs));
    if (*c.wantErr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.wantErr);
      // A failed result holds no path or values to compare.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->path, c.wantPath);
    EXPECT_EQ(valuesText(got->values), c.wantValues);
  }
}

// A query string written in the path is kept, its placeholders filled from
// any parameter, and merged with the query parameters; explode sends one
// pair per item.
TEST(HandleQueryParamsTest, PathQueryStringsAndRepeatedKeys) {
  // There is no error column: each of these cases must succeed.
  struct {
    const char* name;
    const char* path;
    const char* params;
    const char* defs;
    const char* wantPath;
    // Keys are expected in sorted order, not as written: db, q, on comes out as db, on, q.
    const char* wantValues;
  } cases[] = {
      {"kept", "/query?db=x&q=SELECT+1%2B1", "{}", "[]", "/query", "db=x&q=SELECT 1+1"},
      {"merged with parameters", "/query?db=x&epoch=ms", R"({"q": "SHOW X"})", R"([{"key": "q", "in": "query"}])",
       "/query", "db=x&epoch=ms&q=SHOW X"},
      {"a parameter replaces a written key", "/q?limit=10&limit=20", R"({"limit": 5})",
       R"([{"key": "limit", "in": "query", "type": "number"}])", "/q", "limit=5"},
      {"placeholders of any parameter", "/{id}/q?db={db}&q=SHOW FIELD KEYS FROM \"{m}\"&{k}=1",
       R"({"db": "metrics", "m": "disk", "id": "7", "k": "on"})",
       R"([{"key": "db"}, {"key": "m", "in": "body"}, {"key": "id", "in": "path"}, {"key": "k"}])", "/7/q",
       "db=metrics&on=1&q=SHOW FIELD KEYS FROM \"disk\""},
      {"a placeholder without a value leaves its pair out", "/q?a={a}&b=x{a}&c=", "{}", R"([{"key": "a"}])", "/q",
       "b=x&c="},
      {"other braces stay", "/q?filter={\"n\":1}", "{}", "[]", "/q", "filter={\"n\":1}"},
      {"a fragment is dropped", "/q?a=1#top", "{}", "[]", "/q", "a=1"},
      {"exploded", "/items", R"({"id": ["1", "", "2"]})",
       R"([{"key": "id", "in": "query", "type": "array", "explode": true}])", "/items", "id=1&id=2"},
      {"exploded after written values of the same key", "/items?id=0", R"({"id": ["1", "2"]})",
       R"([{"key": "id", "in": "query", "type": "array", "explode": true}])", "/items", "id=1&id=2"},
      {"joined by default", "/items", R"({"id": ["1", "2"]})", R"([{"key": "id", "in": "query", "type": "array"}])",
       "/items", "id=1,2"},
      {"explode means nothing in the path", "/items/{id}", R"({"id": ["1", "2"]})",
       R"([{"key": "id", "in": "path", "type": "array", "explode": true}])", "/items/1,2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A parameter replaces all written values of its key: `limit=10&limit=20` with 5 gives
    // `limit=5`, and `id=0` with an exploded 1 and 2 gives `id=1&id=2`. When `{a}` has no value,
    // both `a={a}` and `b=x{a}` go, while `c=`, which is merely empty, stays.
    auto got = HandleQueryParams(values(c.params), definition(c.path, c.defs));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->path, c.wantPath);
    EXPECT_EQ(valuesText(got->values), c.wantValues);
  }
}

// Placeholders are filled in strings at any depth of a body value, including list items. The quote
// in `a"b` must come out escaped, so filling can't break the JSON. `{x}` has no value and stays,
// and `{note}` stays although note has one. `start` fills others but is no body member itself.
TEST(ComposeBodyTest, PlaceholdersInBodyStrings) {
  auto def = definition("/p", R"([{"key": "selector", "in": "body", "type": "object"}, {"key": "start"},
                                  {"key": "note", "in": "body"}])",
                        "POST");
  Query q;
  q.Params = values(R"({"selector": {"key": {"$gte": "{start}"}, "all": ["{start}", "{x}"]}, "start": "a\"b",
                        "note": "from {start} in {note}"})");
  // Holds pointers to `q` and `def`, so both must outlive the call.
  BodyInputs in{&q, &def, nullptr, nullptr, nullptr};
  auto body = composeBody(base::Context::Background(), in);
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_EQ(*body, R"({"note":"from a\"b in {note}","selector":{"all":["a\"b","{x}"],"key":{"$gte":"a\"b"}}})");
}

// Members come out sorted although z is defined before a, and `<&>` is written as unicode escapes.
// The query parameter and the one without a value are left out rather than sent as null. The
// lower-case method still gets a body.
TEST(ComposeBodyTest, BodyParamsSortedAndEscaped) {
  auto def = definition("/p", R"([{"key": "z", "in": "body"}, {"key": "a", "in": "body"},
                                  {"key": "q", "in": "query"}, {"key": "absent", "in": "body"}])",
                        "post");
  Query q;
  q.Params = values(R"({"z": [1, 2], "a": "<&>", "q": "x"})");
  BodyInputs in{&q, &def, nullptr, nullptr, nullptr};
  auto body = composeBody(base::Context::Background(), in);
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_EQ(*body, R"({"a":"\u003c\u0026\u003e","z":[1,2]})");
}

// Runs one input through three states: composer named but none supplied, composer supplied, and
// composer returning something JSON can't hold.
TEST(ComposeBodyTest, CustomComposers) {
  auto def = definition("/p", R"([{"key": "a", "in": "body"}])", "POST");
  def.bodyComposer = "wrap";
  Query q;
  q.Params = values(R"({"a": 1})");
  const Variables vars{{"v", "1"}};

  BodyInputs in{&q, &def, nullptr, nullptr, &vars};
  auto missing = composeBody(base::Context::Background(), in);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "custom body composer `wrap` not defined");

  BodyComposers composers;
  // The composer gets the body that would have been sent, here `{"a":1}`, and what it returns is
  // sent instead.
  composers["wrap"] = [](const base::Context&, const BodyComposerParams& p)
      -> base::Result<json::Object> {
    json::Object o;
    o.set("inner", json::Value(p.DefaultBody));
    // The count shows that the variables reach the composer: one entry in `vars` gives 1.
    o.set("vars", static_cast<double>(p.variables ? p.variables->size() : 0));
    return o;
  };
  // The inputs keep a pointer to the map, so replacing "wrap" below takes effect without setting
  // this again.
  in.composers = &composers;
  auto body = composeBody(base::Context::Background(), in);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, R"({"inner":{"a":1},"vars":1})");

  // NaN has no JSON form, so the composer itself succeeds and the failure comes from writing its
  // result.
  composers["wrap"] = [](const base::Context&, const BodyComposerParams&)
      -> base::Result<json::Object> { return json::Object{{"n", std::nan("")}}; };
  auto bad = composeBody(base::Context::Background(), in);
  ASSERT_FALSE(bad.ok());
  // A prefix match: the writer's own wording after the colon is left open.
  EXPECT_EQ(bad.error().Message().rfind("unable to marshal request body: ", 0), 0u)
      << bad.error().Message();
}

// Holds one definition per planning path, and owns everything `in_` points at. GoogleTest builds a
// new fixture for each test, so changes made in one don't reach the next.
class PlanQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No method is given, and the default of `s` needs a variable, so one plan covers both
    // fallbacks.
    queryDefs_["list"] = definition("/items/{id}", R"([{"key": "id", "in": "path"},
        {"key": "n", "in": "query", "type": "array", "itemType": "number"},
        {"key": "s", "in": "query", "default": "${region}"}])");
    queryDefs_["create"] = definition("/items", R"([{"key": "n", "in": "body", "type": "array",
        "itemType": "number"}])", "post");
    queryDefs_["put"] = definition("/items", "[]", "PUT");
    queryDefs_["empty-post"] = definition("/items", "[]", "Post");
    queryDefs_["exec"] = definition("/x", R"([{"key": "a", "type": "number"}])");
    queryDefs_["exec"].executor = "custom";
    queryDefs_["needs"] = definition("/x", R"([{"key": "a", "required": true}])");
    in_.serviceQueries = &serviceQueries_;
    in_.queryDefs = &queryDefs_;
    in_.variables = &vars_;
    in_.macros = testing::fakeMacros();
  }
  // The plan is read after `q` is gone, so it has to carry its own query. The fixed ref id appears
  // in the message for a missing query type.
  PlanResult plan(const char* queryType, const char* params) {
    Query q;
    q.RefId = "A";
    q.QueryType = queryType;
    q.Params = values(params);
    return PlanQuery(base::Context::Background(), q, in_);
  }

  // Order matters: an empty query type picks the first entry. Other definitions, such as "put",
  // are planned by name without being listed here.
  std::vector<std::string> serviceQueries_{"list", "create"};
  std::map<std::string, pluginspec::Query, std::less<>> queryDefs_;
  Variables vars_{{"region", "eu"}};
  PlanInputs in_;
};

// Conversion runs before placement: `["1", "2"]` becomes `[1,2]`, and a list of numbers then adds
// nothing to the query string. The undeclared `extra` is gone from the prepared parameters.
TEST_F(PlanQueryTest, GetWithPathQueryAndDefaults) {
  auto p = plan("", R"({"id": "a/b", "n": ["1", "2"], "extra": 1})");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->query.QueryType, "list") << "the service's first query";
  EXPECT_EQ(p->method, "GET");
  EXPECT_EQ(p->urlPath, "/items/a/b");
  EXPECT_EQ(valuesText(p->urlParams), "s=eu") << "numbers are not text, so n is left out";
  EXPECT_FALSE(p->bodyBytes);
  EXPECT_EQ(testing::toJSON(p->query.Params), R"({"id":"a/b","n":[1,2],"s":"eu"})");
  // Compares addresses: the plan points into the caller's map, which must outlive it.
  EXPECT_EQ(p->queryDefinition, &queryDefs_["list"]);
}

// "post" and "Post" both become POST, and a body method without body parameters still sends `{}`.
TEST_F(PlanQueryTest, Methods) {
  auto post = plan("create", R"({"n": ["1", "2"]})");
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->method, "POST");
  EXPECT_EQ(post->bodyBytes.value_or("<none>"), R"({"n":[1,2]})");

  auto empty = plan("empty-post", "{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->method, "POST");
  EXPECT_EQ(empty->bodyBytes.value_or("<none>"), "{}");

  // PUT is sent as written, with POST's body.
  auto put = plan("put", "{}");
  ASSERT_TRUE(put.ok());
  EXPECT_EQ(put->method, "PUT");
  EXPECT_EQ(put->bodyBytes.value_or("<none>"), "{}");
}

// Parameters are still converted, "2" to the number 2, but the method stays empty because planning
// ends before the request is shaped.
TEST_F(PlanQueryTest, ExecutorStopsBeforePlacement) {
  auto p = plan("exec", R"({"a": "2"})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->executor, "custom");
  EXPECT_EQ(p->query.Params.at("a"), json::Value(2.0));
  EXPECT_TRUE(p->method.empty());
}

// Each message is checked along with its sentinel error, which `base::Is` must still find under
// added detail or a prefix.
TEST_F(PlanQueryTest, Errors) {
  auto unknown = plan("nope", "{}");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "query definition not found\ndefinition not found for query nope");
  EXPECT_TRUE(base::Is(unknown.error(), ErrQueryDefinitionNotFound()));

  // Leaves no first query to fall back on. The "needs" plan further down still finds its
  // definition, as it is looked up by name.
  serviceQueries_.clear();
  auto noType = plan("", "{}");
  ASSERT_FALSE(noType.ok());
  EXPECT_EQ(noType.error().Message(), "missing/invalid query type\ninvalid/empty query type for refId: A");
  EXPECT_TRUE(base::Is(noType.error(), ErrMissingOrInvalidQueryType()));

  auto params = plan("needs", "{}");
  ASSERT_FALSE(params.ok());
  EXPECT_EQ(params.error().Message(),
            "error while processing params: missing query parameter\n\"a\" parameter missing and "
            "no default provided");
  EXPECT_TRUE(base::Is(params.error(), ErrMissingQueryParameter()));
}

}  // namespace
}  // namespace pluginclient
