/*
 * Reads plugin specs from JSON text and writes them back, pinning down what the reader forgives
 * and exactly what the writer prints. Reading goes through json::Parse and then DecodeSpec;
 * DecodeText serves texts that must succeed, while the local decode keeps the error for those that
 * must not. Marshal is compared as whole text, so member order and the choice between null, an
 * empty value and leaving a member out are all part of what is checked. The round trip joins both
 * directions and compares specs as well as text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/parse.h"
#include "pkg/embedded/embedded_spec.h"
#include "spec_test_util.h"

namespace pluginspec {
namespace {

using testing::DecodeText;

// Errors of either stage come back in the same Result. The texts passed to it here are valid JSON,
// so the errors seen are those of DecodeSpec.
base::Result<Spec> decode(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  return DecodeSpec(*doc);
}

TEST(LenientReadTest, MemberNamesIgnoreLetterCase) {
  // Nested objects are covered as well as the top level, because a reader that ignored case only
  // at the root would leave these definitions empty.
  Spec spec = DecodeText(R"({
    "NAME": "n", "Services": ["a"], "$DEFS": {
      "SERVICES": {"a": {"TYPE": "rest", "SERVERS": ["s"], "healthchecks": ["q"]}},
      "servers": {"s": {"URL": "https://x", "AUTHMETHODS": ["k"], "Variables": [{"REF": "v", "REQUIRED": true}]}},
      "authmethods": {"k": {"TYPE": "api_keys", "KEYS": [{"KEY": "X-Key", "PREFIX": "p "}], "SHOWTLSOPTIONS": true}},
      "QUERIES": {"q": {"METHOD": "post", "PARSINGOPTIONS": {"ROOTSELECTOR": "$.a"},
                        "PAGINATION": {"MAXPAGES": 3, "STRATEGY": "offset"},
                        "PARAMS": [{"KEY": "k", "DEFAULT": {"b": 1}, "FETCHOPTIONS": {"QUERY": "q"}}]}}
    }})");
  EXPECT_EQ(spec.name, "n");
  ASSERT_EQ(spec.services.size(), 1u);
  const Service* svc = spec.defs.services.get("a");
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->type, "rest");
  EXPECT_EQ(svc->healthChecks, List<std::string>({"q"}));
  const Server* srv = spec.defs.servers.get("s");
  ASSERT_TRUE(srv);
  EXPECT_EQ(srv->url, "https://x");
  ASSERT_EQ(srv->variables.size(), 1u);
  EXPECT_TRUE(srv->variables[0].required);
  const AuthMethod* auth = spec.defs.authMethods.get("k");
  ASSERT_TRUE(auth);
  EXPECT_TRUE(auth->showTLSOptions);
  ASSERT_EQ(auth->keys.size(), 1u);
  EXPECT_EQ(auth->keys[0].prefix, "p ");
  const Query* q = spec.defs.queries.get("q");
  ASSERT_TRUE(q);
  // Only member names are matched loosely; the value stays as written and is not raised to POST.
  EXPECT_EQ(q->method, "post");
  EXPECT_EQ(q->parsingOptions.rootSelector, "$.a");
  ASSERT_TRUE(q->pagination);
  EXPECT_EQ(q->pagination->maxPages, 3);
  ASSERT_EQ(q->params.size(), 1u);
  // A default may be any JSON value, so the object is kept whole instead of being read into a
  // type.
  EXPECT_EQ(q->params[0].defaultValue, json::Value(json::Object{{"b", 1}}));
  ASSERT_TRUE(q->params[0].fetchOptions);
  EXPECT_EQ(q->params[0].fetchOptions->query, "q");
}

// Members are applied in document order, each overwriting the one before: first, second, third.
// NAME comes last and wins, even though name is the exact spelling.
TEST(LenientReadTest, UnknownMembersIgnoredExactNameAndLaterMembersWin) {
  Spec spec = DecodeText(R"({"$schema": "x.json", "extra": {"deep": [1, {"x": null}]},
    "Name": "first", "name": "second", "NAME": "third",
    "description": "d", "DESCRIPTION": null})");
  EXPECT_EQ(spec.name, "third");
  EXPECT_EQ(spec.description, "d") << "null leaves the field as it is";
}

// Null and a missing member are treated alike: services is null and $defs.services is absent, and
// both lists end up null.
TEST(LenientReadTest, NullAndMissingGiveZeroValues) {
  Spec spec = DecodeText(R"({"services": null, "$defs": {"queries": {"q": {
      "params": [{"key": "a", "default": null, "hidden": null}], "pagination": null}}}})");
  // A null list is a state of its own, apart from an empty one, and the writer prints them
  // differently.
  EXPECT_TRUE(spec.services.isNull());
  EXPECT_TRUE(spec.defs.services.isNull());
  const Query* q = spec.defs.queries.get("q");
  ASSERT_TRUE(q);
  // Null leaves the optional unset; an engaged but empty pagination would count as paging being
  // configured.
  EXPECT_FALSE(q->pagination);
  EXPECT_TRUE(q->params[0].defaultValue.isNull());
  EXPECT_FALSE(q->params[0].required);
}

TEST(LenientReadTest, WrongTypesNameTheMember) {
  // Paths use dots for members and brackets for list indexes. An empty query id stays in the path
  // as nothing between two dots. A wrong JSON type is named by type alone, but a number that does
  // not fit an integer is quoted too: 1.5 has a fraction and 1e300 is beyond 64 bits.
  struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"name": 5})", "cannot read number into field \"name\" of type string"},
      {R"({"services": "a"})", "cannot read string into field \"services\" of type list"},
      {R"({"services": ["a", 1]})", "cannot read number into field \"services[1]\" of type string"},
      {R"({"$defs": []})", "cannot read array into field \"$defs\" of type SpecDefinitions"},
      {R"({"$defs": {"servers": {"s": {"variables": [{"required": "yes"}]}}}})",
       "cannot read string into field \"$defs.servers.s.variables[0].required\" of type boolean"},
      {R"({"$defs": {"queries": {"q": {"pagination": {"maxPages": 1.5}}}}})",
       "cannot read number 1.5 into field \"$defs.queries.q.pagination.maxPages\" of type integer"},
      {R"({"$defs": {"queries": {"q": {"pagination": {"maxPages": 1e300}}}}})",
       "cannot read number 1e+300 into field \"$defs.queries.q.pagination.maxPages\" of type "
       "integer"},
      {R"({"$defs": {"queries": {"": {"pagination": {"pageSize": true}}}}})",
       "cannot read boolean into field \"$defs.queries..pagination.pageSize\" of type integer"},
      {R"([1, 2])", "cannot read array into field \"(root)\" of type Spec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = decode(c.json);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(LenientReadTest, LargeIntegersWithinRangeAreKept) {
  // The page count exceeds 32 bits, so a narrower field would fail here. The negative offset shows
  // that reading does not restrict the sign.
  Spec spec = DecodeText(
      R"({"$defs": {"queries": {"q": {"pagination": {"maxPages": 1000000000000, "startOffset": -5}}}}})");
  const auto& p = spec.defs.queries.get("q")->pagination;
  EXPECT_EQ(p->maxPages, 1000000000000);
  EXPECT_EQ(p->startOffset, -5);
  // The resolved value equals the one given, so no upper limit is applied to an explicit page
  // count.
  EXPECT_EQ(ResolvedMaxPages(p), 1000000000000);
}

// Pins the full output for the embedded spec. A field added to a spec type, or moved within it,
// can change this text even when the embedded document stays the same.
TEST(WriteTest, EmbeddedSpecEditorForm) {
  Spec spec = DecodeText(embedded::PluginSpecJSON());
  auto text = Marshal(spec);
  ASSERT_TRUE(text.ok());
  // Both queries of the spec have the same definition, so the literal is written once and inserted
  // twice below.
  const std::string query =
      R"({"name":"GET","path":"/get","method":"GET","params":[],"parsingOptions":{"rootSelector":"$.headers"}})";
  // Lists that were never given appear as null, as with variables, while params was given as an
  // empty list and appears as []. Members such as description and tokenUrl are written even when
  // empty.
  const std::string want =
      R"({"name":"Pluma","description":"Pluma data source plugin for vantora","version":"0.0.1",)"
      R"("schemaVersion":"latest","services":["httpbin","postman_echo"],"$defs":{"variables":null,)"
      R"("services":{"httpbin":{"type":"rest","name":"HTTPBin","description":"","servers":["httpbin"],)"
      R"("healthChecks":["get"],"queries":["get"]},"postman_echo":{"type":"rest","name":"Postman echo",)"
      R"("description":"","servers":["postman_echo"],"healthChecks":["postman_get"],"queries":["postman_get"]}},)"
      R"("servers":{"httpbin":{"name":"HTTPBin Rest API","description":"REST API for HTTPBin",)"
      R"("url":"https://httpbin.org","variables":null,"authMethods":["none"]},"postman_echo":{"name":)"
      R"("Postman echo REST APi","description":"REST API for Postman Echo","url":"https://postman-echo.com",)"
      R"("variables":null,"authMethods":["none"]}},"authMethods":{"none":{"name":"","type":"none",)"
      R"("tokenUrl":"","clientId":"","scopes":null,"variables":null,"user":{},"password":{},"token":{},)"
      R"("showTLSOptions":false}},"queries":{"get":)" +
      query + R"(,"postman_get":)" + query + "}}}";
  EXPECT_EQ(*text, want);
}

TEST(WriteTest, EmptyQueryDefinition) {
  auto text = Marshal(Query{});
  ASSERT_TRUE(text.ok());
  // An empty query still writes params and parsingOptions; its other members, such as name, method
  // and pagination, are left out when they hold nothing.
  EXPECT_EQ(*text, R"({"params":null,"parsingOptions":{}})");
  Query q;
  // Empty() makes a list that is present with no elements, which is written as [] where the
  // default one is written as null.
  q.params = List<QueryParam>::Empty();
  EXPECT_EQ(*Marshal(q), R"({"params":[],"parsingOptions":{}})");
}

TEST(WriteTest, ParamsPaginationAndEscaping) {
  Query q;
  q.name = "<a & b>";
  // Only the two members set below appear in the output; the rest of pagination is left out
  // instead of being written as zero.
  q.pagination.emplace();
  q.pagination->strategy = "offset";
  q.pagination->pageSize = 50;
  QueryParam p;
  p.key = "k";
  // The keys are given as z, a and expected as a, z: object members inside a value are written in
  // sorted order, unlike the fields of spec types, which have a fixed order.
  p.defaultValue = json::Object{{"z", 1}, {"a", json::Array{true, nullptr}}};
  p.fetchOptions.emplace();
  p.fetchOptions->query = "other";
  q.params.push_back(p);
  QueryParam e;
  e.key = "e";
  // An empty string is still a value, so default is written as "" here and not dropped.
  e.defaultValue = "";
  q.params.push_back(e);
  auto text = Marshal(q);
  ASSERT_TRUE(text.ok());
  // The second parameter has no fetchOptions and the member is missing from its text, while hidden
  // and options are written as null although unset.
  EXPECT_EQ(*text,
            R"({"name":"\u003ca \u0026 b\u003e","params":[{"name":"","description":"",)"
            R"("placeholder":"","key":"k","type":"","itemType":"","component":"",)"
            R"("default":{"a":[true,null],"z":1},"in":"","required":false,"hidden":null,)"
            R"("options":null,"fetchOptions":{"query":"other"}},{"name":"","description":"",)"
            R"("placeholder":"","key":"e","type":"","itemType":"","component":"","default":"",)"
            R"("in":"","required":false,"hidden":null,"options":null}],"parsingOptions":{},)"
            R"("pagination":{"strategy":"offset","pageSize":50}})");
}

TEST(WriteTest, NaNCannotBeWritten) {
  Query q;
  QueryParam p;
  // JSON has no form for NaN. Marshal must return an error even though the value sits deep inside
  // a parameter, instead of writing text that could not be read back.
  p.defaultValue = std::nan("");
  q.params.push_back(p);
  EXPECT_FALSE(Marshal(q).ok());
}

TEST(WriteTest, RoundTripKeepsEverything) {
  // A member lost by the writer is noticed only if it has a value in this document, so a new spec
  // member needs an entry here. A member the reader ignores would be missing from both specs and
  // still compare equal; only the checks by value further down catch that.
  const char* full = R"({
    "name": "n", "description": "d", "version": "1", "schemaVersion": "s", "services": ["a"],
    "$defs": {
      "variables": {"region": {"name": "Region", "description": "r", "placeholder": "p", "default": "eu",
                    "options": [{"value": "eu", "label": "Europe", "description": "x"}]}},
      "services": {"a": {"type": "rest", "name": "A", "description": "", "servers": ["s"],
                   "healthChecks": [], "queries": ["q"], "errorHandler": {"errorSelector": "$.e"}}},
      "servers": {"s": {"name": "S", "url": "https://{region}.x", "authMethods": ["k", "o"],
                  "variables": [{"ref": "region", "hidden": true, "required": true,
                                 "showIf": {"ref": "region", "equals": "eu"}}]}},
      "authMethods": {
        "k": {"name": "K", "type": "api_keys", "description": "keys",
              "keys": [{"key": "X-Key", "name": "n", "description": "d", "placeholder": "p",
                        "prefix": "Bearer ", "suffix": "!", "in": "header"}],
              "links": [{"href": "h", "text": "t", "icon": "i", "role": "r"}],
              "user": {"label": "Login"}, "password": {"placeholder": "pw"}, "token": {"description": "tok"}},
        "o": {"type": "oauth2_client_credentials", "tokenUrl": "https://{region}/token", "clientId": "c",
              "scopes": ["a", "b"], "variables": [{"ref": "region"}], "showTLSOptions": true}},
      "queries": {"q": {"name": "Q", "category": "c", "description": "d", "path": "/p/{id}",
        "method": "POST", "executor": "e", "bodyComposer": "b",
        "healthCheckIf": {"ref": "region", "equals": "eu"},
        "parsingOptions": {"format": "timeseries", "framer": "f", "rootSelector": "$.x",
                           "fieldOverrides": [{"name": "t", "alias": "T", "format": "time", "timeFormat": "2006"}],
                           "columns": ["t", "labels.a"], "flatten": 3, "responseHeaders": ["X-Rate"]},
        "pagination": {"strategy": "link_header", "maxPages": 5, "rel": "more", "offsetParam": "o",
                       "startOffset": 1, "sizeParam": "s", "pageSize": 2, "totalSelector": "$.total",
                       "countSelector": "meta.count", "totalHeader": "X-Total", "pageParam": "p", "startPage": 0,
                       "cursorSelector": "next", "cursorParam": "after", "cursorIn": "body"},
        "links": [{"href": "h"}], "errorHandler": {"errorFormat": "text"},
        "headers": {"Accept": "text/csv", "X-Session": {"value": "${session}", "secret": true}},
        "params": [{"name": "Id", "description": "d", "placeholder": "p", "key": "id", "type": "array",
                    "itemType": "number", "component": "c", "default": [1, "x"], "in": "path",
                    "required": true, "hidden": {"ref": "v"},
                    "options": [{"value": 1.5, "label": "l", "description": "d"}],
                    "fetchOptions": {"query": "q", "valueField": "v", "labelField": "l",
                                     "descriptionField": "d",
                                     "params": {"x": {"type": "const", "value": 3, "template": "t"}}},
                    "expression": "$string(id) & ''", "explode": true}]}}
    }})";
  Spec spec = DecodeText(full);
  // Validate returns a fault or nothing, so false means that the references in the document
  // resolve.
  ASSERT_FALSE(spec.Validate());
  auto text = Marshal(spec);
  ASSERT_TRUE(text.ok());
  Spec again = DecodeText(*text);
  EXPECT_EQ(again, spec);
  // Writing the reread spec must give the same bytes, so repeated loading and saving does not
  // alter the text.
  EXPECT_EQ(*Marshal(again), *text);
  EXPECT_TRUE(again.defs.services.get("a")->healthChecks.empty());
  // The document has healthChecks as []. Were it to turn into null on the way, the next write
  // would print null instead of an empty list.
  EXPECT_FALSE(again.defs.services.get("a")->healthChecks.isNull());
  const QueryParsingOption& po = again.defs.queries.get("q")->parsingOptions;
  EXPECT_EQ(std::vector<std::string>(po.columns.begin(), po.columns.end()), (std::vector<std::string>{"t", "labels.a"}));
  // The first field stands for every level and the second for a number of levels. The number 3 is
  // read as {false, 3}, the literal true as {true, 0}.
  EXPECT_EQ(po.flatten, (FlattenOption{false, 3}));
  const QueryParam& param = again.defs.queries.get("q")->params[0];
  EXPECT_EQ(param.expression, "$string(id) & ''");
  EXPECT_TRUE(param.explode);
  // A first page numbered 0 is kept, not taken for an absent one.
  EXPECT_EQ(again.defs.queries.get("q")->pagination->startPage, std::optional<int64_t>(0));
  // flatten: true is every level, and is written back as true.
  Spec all = spec;
  all.defs.queries.get("q")->parsingOptions.flatten = FlattenOption{true, 0};
  auto allText = Marshal(all);
  ASSERT_TRUE(allText.ok());
  EXPECT_NE(allText->find(R"("flatten":true)"), std::string::npos) << *allText;
  // Compares whole specs again, so true must come back as the every-level form and not as a count
  // of 0 or 1.
  EXPECT_EQ(DecodeText(*allText), all);
}

}  // namespace
}  // namespace pluginspec
