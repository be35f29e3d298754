// Paged answers from json-server (npm) through Client::QueryData: pages
// merged by field name and labels, pages counted by the items the server
// sent (not the rows a filtering selector kept), and a selection that
// finds nothing.
#include <gtest/gtest.h>

#include <set>

#include "pluginclient/connector_test_util.h"
#include "sdk/pluginspec/pluginclient/routes.h"
#include "support/json_server.h"
#include "support/missing_peer.h"

namespace pluginclient {
namespace {

using testing::Build;
using testing::ErrorText;
using testing::RunQuery;

// 120 documents listed in id order, one of them a design document (not the
// last, so that an offset one short repeats a row); four points over three
// services, two per page, as rows and as one series per item; rows whose
// members change type and number between pages.
std::string dataFile() {
  std::string docs;
  for (int i = 0; i < 120; ++i) {
    std::string id = i == 10 ? "_design/app" : "doc-" + std::to_string(1000 + i);
    docs += std::string(docs.empty() ? "" : ",") + R"({"id":")" + id + R"(","n":)" + std::to_string(i) + "}";
  }
  return R"({"docs":[)" + docs + R"(],
    "series":[{"time":1000,"service":"web","value":1},{"time":1000,"service":"worker","value":2},
              {"time":2000,"service":"api","value":3},{"time":2000,"service":"web","value":4}],
    "services":[{"id":"web","points":[{"time":1000,"service":"web","value":1}]},
                {"id":"worker","points":[{"time":1000,"service":"worker","value":2}]},
                {"id":"api","points":[{"time":2000,"service":"api","value":3}]},
                {"id":"web-again","points":[{"time":2000,"service":"web","value":4}]}],
    "mixed":[{"id":1,"v":1},{"id":2,"v":2},{"id":3,"v":"three","extra":true},{"id":4,"v":"four","extra":false}]})";
}

std::string spec(const std::string& base) {
  std::string s = R"spec({
  "name": "Docs", "services": ["db"],
  "$defs": {
    "services": {"db": {"name": "DB", "type": "rest", "servers": ["s"],
                        "queries": ["docs", "docsBySize", "counted", "series", "perService", "mixed", "none",
                                    "broken", "pick", "pages", "pagesWithoutTotal"]}},
    "servers": {"s": {"name": "S", "url": "BASE", "authMethods": ["none"]}},
    "authMethods": {"none": {"type": "none"}},
    "queries": {
      "docs": {"path": "/docs", "parsingOptions": {"rootSelector": "rows[$substring(id,0,8) != \"_design/\"]"},
               "pagination": {"strategy": "offset", "offsetParam": "_start", "sizeParam": "_limit", "pageSize": 50}},
      "docsBySize": {"path": "/docs", "params": [{"key": "_limit", "type": "number", "in": "query", "default": 50}],
                     "parsingOptions": {"rootSelector": "rows[$substring(id,0,8) != \"_design/\"]"},
                     "pagination": {"strategy": "offset", "offsetParam": "_start"}},
      "counted": {"path": "/docs", "parsingOptions": {"rootSelector": "$filter(rows, function($d) { $d.n % 2 = 0 })"},
                  "pagination": {"strategy": "offset", "offsetParam": "_start", "sizeParam": "_limit", "pageSize": 50,
                                 "countSelector": "$count(rows)"}},
      "series": {"path": "/series", "params": [{"key": "_page", "type": "number", "in": "query", "default": 1},
                                               {"key": "_limit", "type": "number", "in": "query", "default": 2}],
                 "parsingOptions": {"rootSelector": "[[rows]]", "format": "timeseries",
                                    "fieldOverrides": [{"name": "time", "format": "timestamp_epoch"}]},
                 "pagination": {"strategy": "link_header"}},
      "perService": {"path": "/services", "params": [{"key": "_page", "type": "number", "in": "query", "default": 1},
                                                     {"key": "_limit", "type": "number", "in": "query", "default": 2}],
                     "parsingOptions": {"rootSelector": "rows.[points]", "format": "timeseries",
                                        "fieldOverrides": [{"name": "time", "format": "timestamp_epoch"}]},
                     "pagination": {"strategy": "link_header"}},
      "mixed": {"path": "/mixed", "params": [{"key": "_page", "type": "number", "in": "query", "default": 1},
                                             {"key": "_limit", "type": "number", "in": "query", "default": 2}],
                "parsingOptions": {"rootSelector": "rows"}, "pagination": {"strategy": "link_header"}},
      "none": {"path": "/series", "parsingOptions": {"rootSelector": "rows[service = \"db\"]"}},
      "broken": {"path": "/series", "parsingOptions": {"rootSelector": "rows[service = "}},
      "pick": {"path": "/series", "params": [{"key": "service", "fetchOptions": {"query": "none", "valueField": "service"}}]},
      "pages": {"path": "/docs", "parsingOptions": {"rootSelector": "rows", "responseHeaders": ["X-Total-Count", "Link", "X-Absent"]},
                "pagination": {"strategy": "page", "pageParam": "_page", "sizeParam": "_limit", "pageSize": 40,
                               "totalHeader": "X-Total-Count"}},
      "pagesWithoutTotal": {"path": "/docs", "parsingOptions": {"rootSelector": "rows", "responseHeaders": ["link"]},
                            "pagination": {"strategy": "page", "pageParam": "_page", "sizeParam": "_limit", "pageSize": 40}}
    }
  }
})spec";
  s.replace(s.find("BASE"), 4, base);
  return s;
}

class JsonServerPagingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    server_ = new std::optional<support::JsonServer>(support::JsonServer::Start(dataFile(), &why));
    if (!*server_) why_ = new std::string(why);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete why_;
    server_ = nullptr;
    why_ = nullptr;
  }
  void SetUp() override {
    if (!*server_) PLUMA_SKIP_WITHOUT_PEER() << *why_;
    client_ = Build(spec((*server_)->URL()), "{}");
    ASSERT_TRUE(client_);
  }
  backend::DataResponse run(const std::string& queryType) {
    return RunQuery(*client_, R"({"queryType":")" + queryType + R"(","serviceId":"db"})");
  }

  static std::optional<support::JsonServer>* server_;
  static std::string* why_;
  ClientPtr client_;
};
std::optional<support::JsonServer>* JsonServerPagingTest::server_ = nullptr;
std::string* JsonServerPagingTest::why_ = nullptr;

// The texts of a field's rows ("null" for a null row).
std::vector<std::string> column(const data::Frame& f, const std::string& name, const data::Labels& labels = {}) {
  for (const auto& field : f.Fields) {
    if (!field || field->Name != name || field->Labels.value_or(data::Labels{}) != labels) continue;
    std::vector<std::string> out;
    for (size_t i = 0; i < field->Len(); ++i) out.push_back(data::ValueToString(field->At(i)));
    return out;
  }
  return {"<no field " + name + " {" + labels.String() + "}>"};
}

TEST_F(JsonServerPagingTest, FilteredPagesAreCountedByTheItemsTheServerSent) {
  // With a page size the filtered first page (49 rows) is not short; without
  // one the offset grows by the 50 items sent, so no row comes twice.
  for (const char* query : {"docs", "docsBySize"}) {
    auto r = run(query);
    ASSERT_FALSE(r.Error) << query << ": " << ErrorText(r);
    ASSERT_EQ(r.Frames.size(), 1u) << query;
    auto ids = column(*r.Frames[0], "id");
    EXPECT_EQ(ids.size(), 119u) << query;
    std::set<std::string> unique(ids.begin(), ids.end());
    EXPECT_EQ(unique.size(), ids.size()) << query << ": a row came twice";
    EXPECT_FALSE(unique.count("_design/app")) << query;
    EXPECT_TRUE(unique.count("doc-1119")) << query << ": the last page was fetched";
  }
}

TEST_F(JsonServerPagingTest, CountSelectorGivesThePageItemCount) {
  // The root selector is a function call: no list to count but the one the
  // count selector names.
  auto r = run("counted");
  ASSERT_FALSE(r.Error) << ErrorText(r);
  ASSERT_EQ(r.Frames.size(), 1u);
  EXPECT_EQ(column(*r.Frames[0], "id").size(), 60u);
}

// A header the answer carries, as the frame's metadata shows it.
std::optional<std::string> customHeader(const data::Frame& f, const std::string& name) {
  if (!f.Meta || !f.Meta->Custom.isObject()) return std::nullopt;
  const json::Value* headers = f.Meta->Custom.find("headers");
  const json::Value* v = headers && headers->isObject() ? headers->find(name) : nullptr;
  if (!v || !v->isString()) return std::nullopt;
  return v->asString();
}

TEST_F(JsonServerPagingTest, PageNumbersStopAtTheTotalHeaderAndKeepTheLastPagesHeaders) {
  // 120 documents by 40: the total ends the paging on page 3, whose Link
  // header names page 2 as the previous one. Without the total the full
  // page 3 asks for page 4, which is empty and has an empty Link header.
  struct {
    const char* query;
    const char* linkName;
    std::string lastLink;
  } cases[] = {
      {"pages", "Link", "<" + (*server_)->URL() + "/docs?_limit=40&_page=2>; rel=\"prev\""},
      {"pagesWithoutTotal", "link", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = run(c.query);
    ASSERT_FALSE(r.Error) << ErrorText(r);
    ASSERT_EQ(r.Frames.size(), 1u);
    const data::Frame& f = *r.Frames[0];
    auto ids = column(f, "id");
    EXPECT_EQ(ids.size(), 120u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 120u) << "a row came twice";
    EXPECT_EQ(ids.back(), "doc-1119");
    auto link = customHeader(f, c.linkName);
    ASSERT_TRUE(link) << "the header is named as the spec writes it";
    if (c.lastLink.empty()) {
      EXPECT_EQ(*link, "");
    } else {
      EXPECT_NE(link->find(c.lastLink), std::string::npos) << *link;
      EXPECT_EQ(link->find("rel=\"next\""), std::string::npos) << *link;
    }
  }
  auto r = run("pages");
  ASSERT_FALSE(r.Error) << ErrorText(r);
  EXPECT_EQ(customHeader(*r.Frames[0], "X-Total-Count"), "120");
  EXPECT_FALSE(customHeader(*r.Frames[0], "X-Absent")) << "a header the answer lacks is left out";
}

TEST_F(JsonServerPagingTest, PagesOfALabelledSeriesMergeByLabels) {
  // One wide frame per page: page 1 holds web and worker, page 2 api and web.
  auto r = run("series");
  ASSERT_FALSE(r.Error) << ErrorText(r);
  ASSERT_EQ(r.Frames.size(), 1u);
  const data::Frame& f = *r.Frames[0];
  EXPECT_EQ(f.Fields.size(), 4u);
  EXPECT_EQ(column(f, "time").size(), 2u);
  EXPECT_EQ(column(f, "value", {{"service", "web"}}), (std::vector<std::string>{"1", "4"}));
  EXPECT_EQ(column(f, "value", {{"service", "worker"}}), (std::vector<std::string>{"2", "null"}));
  EXPECT_EQ(column(f, "value", {{"service", "api"}}), (std::vector<std::string>{"null", "3"}));
}

TEST_F(JsonServerPagingTest, FramesOfSeriesMatchByTheirLabels) {
  // One frame per series: page 1 web, worker; page 2 api, web.
  auto r = run("perService");
  ASSERT_FALSE(r.Error) << ErrorText(r);
  ASSERT_EQ(r.Frames.size(), 3u);
  EXPECT_EQ(column(*r.Frames[0], "value", {{"service", "web"}}), (std::vector<std::string>{"1", "4"}));
  EXPECT_EQ(column(*r.Frames[1], "value", {{"service", "worker"}}), (std::vector<std::string>{"2"}));
  EXPECT_EQ(column(*r.Frames[2], "value", {{"service", "api"}}), (std::vector<std::string>{"3"}));
  for (const auto& f : r.Frames) EXPECT_EQ(f->Fields.size(), 2u);
}

TEST_F(JsonServerPagingTest, AFieldAPageAddsOrRetypesIsWidened) {
  // Page 1: v numbers, no extra; page 2: v texts and a boolean extra.
  auto r = run("mixed");
  ASSERT_FALSE(r.Error) << ErrorText(r);
  ASSERT_EQ(r.Frames.size(), 1u);
  const data::Frame& f = *r.Frames[0];
  EXPECT_EQ(column(f, "id"), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(column(f, "v"), (std::vector<std::string>{"1", "2", "three", "four"}));
  EXPECT_EQ(column(f, "extra"), (std::vector<std::string>{"null", "null", "true", "false"}));
  auto [v, at] = f.FieldByName("v");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Type(), data::FieldType::NullableString);
}

TEST_F(JsonServerPagingTest, ASelectionThatFindsNothingIsAnEmptyFrame) {
  auto r = run("none");
  ASSERT_FALSE(r.Error) << ErrorText(r);
  EXPECT_EQ(int(r.Status), 200);
  ASSERT_EQ(r.Frames.size(), 1u);
  const data::Frame& f = *r.Frames[0];
  EXPECT_EQ(f.Rows(), 0u);
  ASSERT_TRUE(f.Meta);
  EXPECT_EQ(f.Meta->ExecutedQueryString, (*server_)->URL() + "/series");
  ASSERT_EQ(f.Meta->Notices.size(), 1u);
  EXPECT_EQ(f.Meta->Notices[0].Severity, data::NoticeSeverity::Info);
  EXPECT_EQ(f.Meta->Notices[0].Text, "the root selector matched nothing");

  auto broken = run("broken");
  EXPECT_EQ(ErrorText(broken).rfind("failed to compile JSONata expression", 0), 0u) << ErrorText(broken);

  // An editor's option list from such a query is empty.
  backend::CallResourceRequest req;
  req.Method = "POST";
  req.Path = req.URL = "/options/db/pick/service";
  req.Body = R"({"params":{}})";
  int status = 0;
  std::string body;
  backend::CallResourceResponseSenderFunc sender([&](const backend::CallResourceResponse& resp) {
    if (!status) status = resp.Status;
    body += resp.Body;
    return base::Error();
  });
  auto err = CallResource(*client_, base::Context::Background(), &req, &sender);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(body, "[]");
}

}  // namespace
}  // namespace pluginclient
