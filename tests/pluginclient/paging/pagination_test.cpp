// Page logic against a scripted page source: no network.
#include "sdk/pluginspec/pluginclient/pagination.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/format.h"
#include "sdk/pluginspec/pluginclient/page_count.h"

namespace pluginclient {
namespace {

namespace ps = pluginspec;

// Builds an unnamed frame with one nullable number field "id" that counts up from the given start:
// idFrame(50, 3) holds 50, 51 and 52. With n = 0 the field is still there but has no rows, so such
// a page is an empty page rather than a frame without fields.
data::FramePtr idFrame(int64_t from, int64_t n) {
  std::vector<std::optional<double>> ids;
  for (int64_t i = 0; i < n; ++i) ids.push_back(double(from + i));
  return data::NewFrame("", data::NewField("id", std::nullopt, ids));
}

// One scripted answer: the rows it frames into, its body and Link header.
struct Answer {
  // The constructor is not explicit and has defaults for all its arguments, so a script can be
  // written as {{50}, {50}, {20}}. The default body "{}" is valid JSON that holds neither a total
  // nor a cursor.
  Answer(int64_t r = 0, std::string b = "{}", std::string l = "", std::optional<backend::DataResponse> e = {})
      : rows(r), body(std::move(b)), link(std::move(l)), error(std::move(e)) {}
  int64_t rows;
  std::string body;
  std::string link;
  // When set, fetchAndFrame returns this response in place of a framed page, and the rows, body
  // and headers of the answer are ignored.
  std::optional<backend::DataResponse> error;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Link
};

// Takes and returns the answer by value, so a header can be added inside an initializer list
// without a named variable.
Answer withHeader(Answer a, std::string name, std::string value) {
  a.headers.emplace_back(std::move(name), std::move(value));
  return a;
}

// Stands in for the server and the framing code. The functions made by source() record what was
// requested, and fetchAndFrame then pairs the request with the next scripted answer. Those
// functions hold a pointer to this object, so it must outlive the PageSource and must not be moved
// while that is in use.
struct FakeSource {
  // Used up from the front, one answer per fetchAndFrame call. Answers left over at the end show
  // that paging stopped before it reached them.
  std::deque<Answer> answers;
  Answer repeat;  // once the script is used up
  bool repeatForever = false;
  std::vector<std::string> urls;  // every request made
  // Filled for path requests but not for followed links, which arrive as a ready URL. Entry i here
  // belongs to entry i of bodies, while urls may be longer than both.
  std::vector<UrlValues> values;
  std::vector<std::optional<std::string>> bodies;  // the body of every request to the path
  // fetchPath gets no body argument, so it records this one as sent. A test whose plan has a body
  // must set the same text here, or an unchanged body can't be told from one that carries a
  // cursor.
  std::optional<std::string> planBody;
  // Runs on across pages so that row order can be checked after a merge: pages of 50, 50 and 20
  // rows get the ids 0 to 49, 50 to 99 and 100 to 119.
  int64_t nextId = 0;

  // Joins the values in the order the map gives them and escapes nothing, so a cursor such as "c
  // d" keeps its blank. Tests compare such values through the recorded values, not through the
  // URL.
  static std::string encode(const UrlValues& v) {
    std::string out;
    for (const auto& [k, vals] : v)
      for (const auto& x : vals) out += (out.empty() ? "?" : "&") + k + "=" + x;
    return out;
  }

  // Records the URL and returns an outcome with an empty response. The scripted content is added
  // later by fetchAndFrame, which takes just the request from this outcome.
  FetchOutcome answer(const std::string& url) {
    urls.push_back(url);
    FetchOutcome out;
    out.request = httpclient::Request{};
    out.request->URL = url;
    out.response = httpclient::Response{};
    return out;
  }

  PageSource source() {
    PageSource s;
    s.fetchPath = [this](const base::Context&, const UrlValues& v) {
      values.push_back(v);
      bodies.push_back(planBody);
      return answer("http://127.0.0.1:1/items" + encode(v));
    };
    // Used when the cursor travels in the JSON body. It records the body it was handed, where
    // fetchPath records the plan's own.
    s.fetchPathBody = [this](const base::Context&, const UrlValues& v, const std::string& body) {
      values.push_back(v);
      bodies.push_back(body);
      return answer("http://127.0.0.1:1/items" + encode(v));
    };
    s.fetchURL = [this](const base::Context&, const std::string& url) { return answer(url); };
    // Runs the fetch before it looks at the script, so that a request is recorded even when its
    // scripted answer is an error.
    s.fetchAndFrame = [this](const base::Context& ctx, const FetchFunc& fetch) -> OrResponse<FramedFetch> {
      FetchOutcome out = fetch(ctx);
      Answer a;
      // When the script is used up and repeatForever is off, the default answer stays in place:
      // zero rows and the body "{}". Paging by offset or page number then ends on an empty page
      // instead of running on.
      if (!answers.empty()) {
        a = answers.front();
        answers.pop_front();
      } else if (repeatForever) {
        a = repeat;
      }
      if (a.error) return *a.error;
      fetchResult fr;
      fr.body = a.body;
      fr.request = *out.request;
      fr.urlString = out.request->URL;
      // An empty link adds no header at all, so the default answer is one without a Link header,
      // not one with an empty value.
      if (!a.link.empty()) fr.response.Headers.Add("Link", a.link);
      for (const auto& [name, value] : a.headers) fr.response.Headers.Add(name, value);
      data::Frames frames{idFrame(nextId, a.rows)};
      nextId += a.rows;
      return FramedFetch{std::move(fr), std::move(frames)};
    };
    s.sameHost = [](const std::string& url) { return url.rfind("http://127.0.0.1:1/", 0) == 0; };
    // Keeps the executed URL in the metadata of an otherwise empty frame, so that a test can check
    // which URL an error is tied to.
    s.errorResponse = [](const base::Error& err, const std::string& executed, const std::string& source) {
      backend::DataResponse r;
      r.Error = err;
      r.ErrorSource = source;
      auto f = std::make_shared<data::Frame>();
      f->SetMeta(data::FrameMeta{});
      f->Meta->ExecutedQueryString = executed;
      r.Frames = {f};
      return r;
    };
    return s;
  }
};

// The plan points at the def member of the same object, so a copied or moved fixture would leave
// the plan pointing at the old one. The pointer also means that a later change to
// fx.def.pagination is seen by the next collectPages call.
struct PlanFixture {
  ps::Query def;
  QueryPlan plan;
  explicit PlanFixture(ps::Pagination p) {
    def.pagination = std::move(p);
    plan.queryDefinition = &def;
    plan.query.QueryType = "items";
    plan.method = "GET";
    plan.urlPath = "/items";
    // The plan already has an offset value. Paging must replace "stale" rather than add a second
    // value beside it, and must leave "filter" alone.
    plan.urlParams = {{"filter", {"x"}}, {"offset", {"stale"}}};
  }
};

// A pageSize of 0 means that no page size is set: no size parameter is sent, and a short page
// can't be recognised.
ps::Pagination offsetPaging(int64_t pageSize, std::string totalSelector = "") {
  ps::Pagination p;
  p.strategy = "offset";
  p.offsetParam = "offset";
  p.sizeParam = "limit";
  p.pageSize = pageSize;
  p.totalSelector = std::move(totalSelector);
  return p;
}

const base::Context kCtx = base::Context::Background();

// Two full pages ask for more and the third, with 20 rows of 50, ends the paging. The requests
// carry the offsets 0, 50 and 100, and no fourth request checks for an empty page.
TEST(CollectPages, OffsetThreePagesMergeIntoOneFrame) {
  PlanFixture fx(offsetPaging(50));
  FakeSource src;
  src.answers = {{50}, {50}, {20}};
  auto r = collectPages(kCtx, src.source(), fx.plan);
  ASSERT_TRUE(std::holds_alternative<data::Frames>(r));
  const auto& frames = std::get<data::Frames>(r);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->Rows(), 120u);
  ASSERT_EQ(src.values.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(src.values[i].at("offset"), std::vector<std::string>{std::to_string(50 * i)});
    EXPECT_EQ(src.values[i].at("limit"), std::vector<std::string>{"50"});
    EXPECT_EQ(src.values[i].at("filter"), std::vector<std::string>{"x"}) << "plan values are kept";
  }
  // Values arrive in page order.
  EXPECT_EQ(frames[0]->At(0, 119), data::Value(std::optional<double>(119)));
}

// Both pages are full, so without the total a third request would follow. After the second page 50
// + 50 rows reach the total of 100, and the third scripted answer stays unused.
TEST(CollectPages, TotalStopsBeforeAShortPage) {
  PlanFixture fx(offsetPaging(50, "meta.total"));
  FakeSource src;
  src.answers = {{50, R"({"meta":{"total":100}})"}, {50, R"({"meta":{"total":100}})"}, {50}};
  auto r = collectPages(kCtx, src.source(), fx.plan);
  ASSERT_TRUE(std::holds_alternative<data::Frames>(r));
  EXPECT_EQ(src.urls.size(), 2u);
  EXPECT_EQ(std::get<data::Frames>(r)[0]->Rows(), 100u);
}

// Starting at 10, the 7 rows of the first page lead to offset 17 and the 3 rows of the second to
// 20. The page with no rows at 20 ends the paging.
TEST(CollectPages, WithoutPageSizeAdvancesByRowsUntilEmpty) {
  ps::Pagination p = offsetPaging(0);
  p.startOffset = 10;
  PlanFixture fx(p);
  FakeSource src;
  src.answers = {{7}, {3}, {0}};
  auto r = collectPages(kCtx, src.source(), fx.plan);
  ASSERT_TRUE(std::holds_alternative<data::Frames>(r));
  ASSERT_EQ(src.values.size(), 3u);
  EXPECT_EQ(src.values[1].at("offset")[0], "17");
  EXPECT_EQ(src.values[2].at("offset")[0], "20");
  EXPECT_FALSE(src.values[0].count("limit")) << "no page size, no size parameter";
}

// The server names a next page in each answer. Unlike a repeated cursor, a repeated link is not
// reported as an error: the page limit ends the paging and the rows fetched so far are returned.
TEST(CollectPages, PageLimitStopsEndlessLinks) {
  ps::Pagination p;
  p.strategy = "link_header";
  p.maxPages = 3;
  PlanFixture fx(p);
  FakeSource src;
  src.repeatForever = true;
  src.repeat = {1, "{}", R"(<?again=1>; rel="next")"};
  auto r = collectPages(kCtx, src.source(), fx.plan);
  ASSERT_TRUE(std::holds_alternative<data::Frames>(r));
  EXPECT_EQ(src.urls.size(), 3u);
  EXPECT_EQ(std::get<data::Frames>(r)[0]->Rows(), 3u);
  // The default limit holds a looping server to ten requests.
  fx.def.pagination->maxPages = 0;
  // A new source starts with an empty request list, so the count below belongs to the second run
  // alone. The result is dropped because just the number of requests matters here.
  FakeSource loop;
  loop.repeatForever = true;
  loop.repeat = {1, "{}", R"(<http://127.0.0.1:1/items>; rel="next")"};
  (void)collectPages(kCtx, loop.source(), fx.plan);
  EXPECT_EQ(loop.urls.size(), 10u);
}

// The "prev" link is passed over, and the relative "?page=3" is resolved against the URL of the
// request, replacing its query. The second answer has a link without a closing bracket, which
// counts as no next page and not as an error, so the third answer is not fetched.
TEST(CollectPages, LinkHeaderFollowsResolvedNextAndStopsOnMalformed) {
  ps::Pagination p;
  p.strategy = "link_header";
  PlanFixture fx(p);
  FakeSource src;
  src.answers = {{2, "{}", R"(<?page=2>; rel="prev", <?page=3>; rel="next")"},
                 {2, "{}", "<broken; rel=next"},
                 {2}};
  auto r = collectPages(kCtx, src.source(), fx.plan);
  ASSERT_TRUE(std::holds_alternative<data::Frames>(r));
  ASSERT_EQ(src.urls.size(), 2u);
  EXPECT_EQ(src.urls[1], "http://127.0.0.1:1/items?page=3");
}

// The link is checked before it is followed. The error is marked as downstream, and its executed
// URL is the refused one, not the page that was fetched.
TEST(CollectPages, CrossHostLinkFailsTheQuery) {
  ps::Pagination p;
  p.strategy = "link_header";
  PlanFixture fx(p);
  FakeSource src;
  src.answers = {{2, "{}", R"(<http://localhost:1/items?page=2>; rel="next")"}};
  auto r = collectPages(kCtx, src.source(), fx.plan);
  ASSERT_TRUE(std::holds_alternative<backend::DataResponse>(r));
  const auto& resp = std::get<backend::DataResponse>(r);
  EXPECT_EQ(resp.Error.Message(), "refusing to follow cross-host pagination cursor for query items");
  EXPECT_EQ(resp.ErrorSource, "downstream");
  EXPECT_EQ(resp.Frames[0]->Meta->ExecutedQueryString, "http://localhost:1/items?page=2");
  EXPECT_EQ(src.urls.size(), 1u) << "the foreign host is never contacted";
}

// The two rows of the first page are not returned as a partial result: the response of the failing
// page takes the place of the frames, with its message unchanged.
TEST(CollectPages, FailingPageDiscardsEarlierPages) {
  PlanFixture fx(offsetPaging(2));
  FakeSource src;
  backend::DataResponse failed;
  failed.Error = base::Error::New("error for query items with status 500 Internal Server Error from server");
  src.answers = {{2}, {0, "{}", "", failed}};
  auto r = collectPages(kCtx, src.source(), fx.plan);
  ASSERT_TRUE(std::holds_alternative<backend::DataResponse>(r));
  EXPECT_EQ(std::get<backend::DataResponse>(r).Error.Message(), failed.Error.Message());
}

// The strategy is checked before the first fetch, so a misspelt one can't pass for a query without
// paging that returns just its first page.
TEST(CollectPages, AnUnknownStrategyFailsInsteadOfOneRequest) {
  ps::Pagination p;
  p.strategy = "token";
  PlanFixture fx(p);
  FakeSource src;
  src.answers = {{5}};
  auto r = collectPages(kCtx, src.source(), fx.plan);
  ASSERT_TRUE(std::holds_alternative<backend::DataResponse>(r));
  EXPECT_EQ(std::get<backend::DataResponse>(r).Error.Message(), "unknown pagination strategy \"token\" for query items");
  EXPECT_TRUE(src.urls.empty()) << "nothing is sent";
}

// startPage is left unset here, which makes numbering begin at 1. Tests that need another first
// page set it on the returned value.
ps::Pagination pagePaging(int64_t pageSize) {
  ps::Pagination p;
  p.strategy = "page";
  p.pageParam = "page";
  p.sizeParam = "per_page";
  p.pageSize = pageSize;
  return p;
}

// Page numbers: from startPage (1 when absent), ending on an empty or
// short page or at the total of the body or of a header; offsets take the
// header total too.
TEST(CollectPages, PageNumbersAndHeaderTotals) {
  // Page 0 is a first page in its own right and not the same as an absent startPage: the case that
  // uses it sends "0" and then "1".
  auto startAt = [](ps::Pagination p, int64_t start) {
    p.startPage = start;
    return p;
  };
  auto headerTotal = [](ps::Pagination p) {
    p.totalHeader = "X-Total-Count";
    return p;
  };
  // The header name is in lower case here, while the paging definition writes "X-Total-Count". The
  // cases pass only if the lookup ignores case.
  auto total = [](int64_t rows, const char* n) { return withHeader(Answer(rows), "x-total-count", n); };
  // Without a page size a page of 3 rows can't be called short, so the total alone can stop this
  // case: 3 + 3 reaches 6 after page 2, and the third answer is left unused.
  ps::Pagination bodyTotal = pagePaging(0);
  bodyTotal.totalSelector = "total";
  // Rows are the merged rows of the pages named in sent. With the header text "many" there is no
  // total, so the page of 1 row out of 2 ends the paging at 2 + 1 = 3 rows. The text " 4 " still
  // counts as 4, since blanks around the number are dropped.
  struct Case {
    const char* name;
    ps::Pagination paging;
    std::vector<Answer> answers;
    std::vector<std::string> sent;  // the page (or offset) of each request
    size_t rows;
  } cases[] = {
      {"short page", pagePaging(50), {{50}, {50}, {20}}, {"1", "2", "3"}, 120},
      {"empty page without a page size", pagePaging(0), {{3}, {3}, {0}}, {"1", "2", "3"}, 6},
      {"from page 0 to the header total", headerTotal(startAt(pagePaging(2), 0)), {total(2, "4"), total(2, "4"), {2}},
       {"0", "1"}, 4},
      {"full pages up to the body total", bodyTotal, {{3, R"({"total":6})"}, {3, R"({"total":6})"}, {3}}, {"1", "2"}, 6},
      {"a header that is no number is no total", headerTotal(pagePaging(2)), {total(2, "many"), total(1, "many")},
       {"1", "2"}, 3},
      {"offset to the header total", headerTotal(offsetPaging(2)), {total(2, " 4 "), total(2, "4"), {2}}, {"0", "2"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanFixture fx(c.paging);
    FakeSource src;
    src.answers.assign(c.answers.begin(), c.answers.end());
    auto r = collectPages(kCtx, src.source(), fx.plan);
    ASSERT_TRUE(std::holds_alternative<data::Frames>(r)) << std::get<backend::DataResponse>(r).Error.Message();
    std::vector<std::string> sent;
    for (const auto& v : src.values) {
      sent.push_back(v.at(c.paging.strategy == "page" ? "page" : "offset").at(0));
      // Without a page size the request has no size parameter, and at() would throw on the absent
      // key.
      if (c.paging.pageSize > 0) {
        EXPECT_EQ(v.at(c.paging.sizeParam).at(0), std::to_string(c.paging.pageSize));
      }
      EXPECT_EQ(v.at("filter"), std::vector<std::string>{"x"}) << "plan values are kept";
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(std::get<data::Frames>(r)[0]->Rows(), c.rows);
  }
}

// An empty cursorIn leaves the place open: the cases below send the cursor in the JSON body when
// the plan has one and in the URL query when it has none. "query" and "body" fix the place.
ps::Pagination cursorPaging(std::string in = "") {
  ps::Pagination p;
  p.strategy = "cursor";
  p.cursorSelector = "next";
  p.cursorParam = "after";
  p.cursorIn = std::move(in);
  return p;
}

// Cursors: taken from each answer, sent in the URL query or the JSON body,
// ending when the selector gives nothing or an empty text; a cursor that
// comes back is a loop, and maxPages bounds the rest.
TEST(CollectPages, CursorsFromTheAnswer) {
  auto limited = [](ps::Pagination p, int64_t pages) {
    p.maxPages = pages;
    return p;
  };
  // A loop is found when the repeated cursor is read, before it is sent again. With the cursors b,
  // c, b the third answer fails the query, so three requests are recorded and the fourth answer is
  // not used.
  struct Case {
    const char* name;
    ps::Pagination paging;
    std::optional<std::string> planBody;
    std::vector<std::string> bodies;                 // the answers
    // For a cursor in the body this is the whole JSON text, compared exactly, so the order of its
    // members counts too.
    std::vector<std::string> sent;                   // the cursor each request carried ("-": none)
    std::string error;
  } cases[] = {
      {"in the query until empty", cursorPaging(), {}, {R"({"next":"b"})", R"({"next":"c d"})", R"({"next":""})"},
       {"-", "b", "c d"}, ""},
      {"in the body of a request that has one", cursorPaging(), R"({"limit":2})",
       {R"({"next":"b"})", R"({"other":1})"}, {"-", R"({"after":"b","limit":2})"}, ""},
      {"in the query of a request with a body", cursorPaging("query"), R"({"limit":2})",
       {R"({"next":"b"})", R"({})"}, {"-", "b"}, ""},
      {"a number is its decimal text", cursorPaging(), {}, {R"({"next":20})", R"({"next":null})"}, {"-", "20"}, ""},
      {"a cursor that comes back", cursorPaging(), {},
       {R"({"next":"b"})", R"({"next":"c"})", R"({"next":"b"})", R"({"next":"d"})"}, {"-", "b", "c"},
       R"(pagination of query items loops: the cursor "b" comes back)"},
      {"a cursor that names its own page", cursorPaging(), {}, {R"({"next":"b"})", R"({"next":"b"})"}, {"-", "b"},
       R"(pagination of query items loops: the cursor "b" comes back)"},
      {"not a text", cursorPaging(), {}, {R"({"next":{"id":1}})"}, {"-"},
       R"(the cursor selector "next" of query items gave an object, not a text or a number)"},
      {"a body cursor without a body", cursorPaging("body"), {}, {R"({"next":"b"})"}, {"-"},
       "the pagination cursor of query items goes in the JSON body, but the request has none"},
      {"the page limit", limited(cursorPaging(), 2), {}, {R"({"next":"b"})", R"({"next":"c"})", R"({"next":"d"})"},
       {"-", "b"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanFixture fx(c.paging);
    fx.plan.bodyBytes = c.planBody;
    FakeSource src;
    src.planBody = c.planBody;
    for (const auto& b : c.bodies) src.answers.push_back(Answer(1, b));
    auto r = collectPages(kCtx, src.source(), fx.plan);
    std::vector<std::string> sent;
    for (size_t i = 0; i < src.values.size(); ++i) {
      auto it = src.values[i].find("after");
      // This test has to look where collectPages puts the cursor. With a plan body and no "query"
      // setting that is the recorded body, and a body equal to the plan's own means that no cursor
      // was sent. In the other cases it is the "after" value of the URL.
      if (c.planBody && c.paging.cursorIn != "query") {
        sent.push_back(src.bodies[i] == c.planBody ? "-" : src.bodies[i].value_or("(none)"));
      } else {
        sent.push_back(it == src.values[i].end() ? "-" : it->second.at(0));
      }
    }
    EXPECT_EQ(sent, c.sent);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<data::Frames>(r)) << std::get<backend::DataResponse>(r).Error.Message();
      // Each scripted answer frames one row, so the merged row count must equal the number of
      // requests.
      EXPECT_EQ(std::get<data::Frames>(r)[0]->Rows(), c.sent.size());
    } else {
      ASSERT_TRUE(std::holds_alternative<backend::DataResponse>(r));
      EXPECT_EQ(std::get<backend::DataResponse>(r).Error.Message(), c.error);
    }
  }
}

// fetchPage takes the cursor as text and returns the next one as text, where empty means the end.
// Page "3" with 2 rows of 2 leads to "4", and with 1 row of 2 to the empty text. One call sees a
// single step, so the loop it can find is a cursor that equals the one just sent.
TEST(FetchPage, OnePageHandsOutTheNextCursor) {
  // The options route asks for one page at a time.
  struct Case {
    const char* name;
    ps::Pagination paging;
    std::string cursor, body, next, error;
  } cases[] = {
      {"page number", pagePaging(2), "3", "{}", "4", ""},
      {"last page number", pagePaging(2), "3", "{}", "", ""},  // one row: short
      {"bad page number", pagePaging(2), "three", "{}", "",
       R"(invalid pagination cursor "three" for query items: parsing "three": invalid syntax)"},
      {"cursor", cursorPaging(), "b", R"({"next":"c"})", "c", ""},
      {"cursor naming its own page", cursorPaging(), "b", R"({"next":"b"})", "",
       R"(pagination of query items loops: the cursor "b" comes back)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanFixture fx(c.paging);
    FakeSource src;
    // The row count hangs on the case name. If "last page number" is renamed in the table alone,
    // its page has 2 rows, is no longer short, and the expected empty cursor becomes "4".
    src.answers = {Answer(std::string(c.name) == "last page number" ? 1 : 2, c.body)};
    auto r = fetchPage(kCtx, src.source(), fx.plan, c.cursor);
    if (!c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<backend::DataResponse>(r));
      EXPECT_EQ(std::get<backend::DataResponse>(r).Error.Message(), c.error);
      // A cursor that is no page number fails before a request is made, so there may be no
      // recorded values for the checks below.
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Page>(r)) << std::get<backend::DataResponse>(r).Error.Message();
    EXPECT_EQ(std::get<Page>(r).nextCursor, c.next);
    EXPECT_EQ(src.values.at(0).at(c.paging.strategy == "page" ? "page" : "after").at(0), c.cursor);
  }
}

// The cursor is the offset to ask for, and it replaces both the configured start and the "stale"
// value of the plan. The full page of 10 rows at 30 makes the next cursor 30 + 10 = 40.
TEST(FetchOffsetPage, CursorReplacesStartOffset) {
  PlanFixture fx(offsetPaging(10));
  FakeSource src;
  src.answers = {{10}};
  auto r = fetchPage(kCtx, src.source(), fx.plan, "30");
  ASSERT_TRUE(std::holds_alternative<Page>(r));
  EXPECT_EQ(std::get<Page>(r).nextCursor, "40");
  EXPECT_EQ(src.values[0].at("offset")[0], "30");
}

// The cursor is parsed before anything is fetched. That is why the error has no source and no
// executed URL, and why the request list stays empty. The message quotes the cursor with escapes,
// so a line break shows up as \n.
TEST(FetchOffsetPage, InvalidCursorNamesCursorAndQuery) {
  PlanFixture fx(offsetPaging(10));
  for (auto [cursor, detail] : std::vector<std::pair<std::string, std::string>>{
           {"abc", "parsing \"abc\": invalid syntax"},
           {"1.5", "parsing \"1.5\": invalid syntax"},
           {"99999999999999999999", "parsing \"99999999999999999999\": value out of range"},
           {"\n", "parsing \"\\n\": invalid syntax"}}) {
    FakeSource src;
    auto r = fetchPage(kCtx, src.source(), fx.plan, cursor);
    ASSERT_TRUE(std::holds_alternative<backend::DataResponse>(r)) << cursor;
    const auto& resp = std::get<backend::DataResponse>(r);
    EXPECT_EQ(resp.Error.Message(), "invalid pagination cursor " + base::Quote(cursor) + " for query items: " + detail);
    EXPECT_EQ(resp.ErrorSource, "");
    EXPECT_EQ(resp.Frames[0]->Meta->ExecutedQueryString, "");
    EXPECT_TRUE(src.urls.empty());
  }
}

// Accepts decimal text with an optional sign over the full signed 64-bit range; the negative end
// reaches one further than the positive. Unlike the text of a total, a cursor with blanks around
// the number is refused.
TEST(ParseOffsetCursor, Forms) {
  EXPECT_EQ(*parseOffsetCursor("+7"), 7);
  EXPECT_EQ(*parseOffsetCursor("-7"), -7);
  EXPECT_EQ(*parseOffsetCursor("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*parseOffsetCursor("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "+", "9223372036854775808", " 1", "1 ", "0x10", "1_000"})
    EXPECT_FALSE(parseOffsetCursor(bad).ok()) << bad;
}

// start and size come from the paging definition, offset and rows describe the page just fetched,
// and an empty next means that paging ends.
struct OffsetCase {
  int64_t start, size, offset, rows;
  std::optional<int64_t> total;
  std::string next;
};

// The next offset is offset + size, or offset + rows without a page size. An empty page, a short
// page, or offset + rows - start reaching the total gives no cursor. With start 10 and total 60,
// the page at 10 has covered 10 + 50 - 10 = 50 rows, so offset 60 follows.
TEST(NextOffsetCursor, Table) {
  const std::vector<OffsetCase> cases = {
      {0, 50, 0, 50, std::nullopt, "50"},    // full page
      {0, 50, 50, 20, std::nullopt, ""},     // short page
      {0, 50, 0, 0, std::nullopt, ""},       // empty page
      {0, 50, 0, 50, 100, "50"},             // 50 < 100
      {0, 50, 50, 50, 100, ""},              // 100 >= 100
      {10, 50, 10, 50, 60, "60"},            // start offset counts against the total
      {10, 50, 60, 50, 100, ""},             // 60 + 50 - 10 >= 100
      {0, 0, 5, 7, std::nullopt, "12"},      // no page size: advance by rows
      {0, 10, 0, 12, std::nullopt, "10"},    // more rows than asked: advance by page size
      {0, 50, 0, 50, 0, ""},                 // a zero total ends at once
      {0, 10, INT64_MAX - 5, 10, std::nullopt, ""},  // cannot advance past the integer range
      {INT64_MIN, 10, INT64_MAX, 10, 1, ""},         // no overflow in the total check
  };
  for (const auto& c : cases) {
    ps::Pagination p = offsetPaging(c.size);
    p.startOffset = c.start;
    EXPECT_EQ(nextOffsetCursor(p, c.offset, c.rows, c.total), c.next)
        << c.start << " " << c.size << " " << c.offset << " " << c.rows;
  }
}

// Numbers are cut toward zero, so 99.9 becomes 99 and -0.5 becomes 0, which is why it passes while
// -1 does not. Text must be a whole number once its outer blanks are gone. A broken body or
// selector gives no total rather than an error, unlike a broken count selector.
TEST(ExtractTotal, Table) {
  struct Case {
    std::string body, selector;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {R"({"total":100})", "total", 100},
      {R"({"total":99.9})", "total", 99},
      {R"({"total":" 42 "})", "total", 42},
      {R"({"total":"+42"})", "total", 42},
      {R"({"total":"4x"})", "total", std::nullopt},
      {R"({"total":"4.5"})", "total", std::nullopt},
      {R"({"total":""})", "total", std::nullopt},
      {R"({"total":true})", "total", std::nullopt},
      {R"({"total":null})", "total", std::nullopt},
      {R"({"total":[1,2]})", "total", std::nullopt},
      {R"({"total":{"n":1}})", "total", std::nullopt},
      {R"({"total":-1})", "total", std::nullopt},
      {R"({"total":"-3"})", "total", std::nullopt},
      {R"({"total":1e300})", "total", std::nullopt},
      {R"({"total":-0.5})", "total", 0},
      {R"({"items":[1,2,3]})", "$count(items)", 3},
      {R"({"total":100})", "missing", std::nullopt},
      {R"({"total":100})", "", std::nullopt},
      {R"({"total":100})", "total +", std::nullopt},  // does not compile
      {R"({"total":100})", "$error('x')", std::nullopt},
      {"not json", "total", std::nullopt},
      {"", "total", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extractTotal(c.body, c.selector), c.want) << c.body << " " << c.selector;
}

// Does not check that the fields are equally long, which lets the tests build the uneven frames
// that a merge has to refuse.
data::FramePtr frameOf(std::vector<data::FieldPtr> fields) {
  auto f = std::make_shared<data::Frame>();
  f->Fields = std::move(fields);
  return f;
}

// Looks a field up by name without regard to labels, so it suits frames in which the name occurs
// once. A missing field gives a marker text, which makes the comparison fail with the field's name
// in the output.
std::vector<std::string> texts(const data::Frame& f, const std::string& name) {
  auto [field, at] = f.FieldByName(name);
  std::vector<std::string> out;
  if (!field) return {"<no field " + name + ">"};
  for (size_t i = 0; i < field->Len(); ++i) out.push_back(data::ValueToString(field->At(i)));
  return out;
}

// Fields are matched by name and not by position: "renamed" stands where "a" stood but becomes a
// field of its own. The side that lacks a field is filled with nulls, so the four columns stay
// equally long. The second frame has no partner among the frames so far and is added whole.
TEST(AppendFrames, MergeByNameKeepsEveryFieldAndFrame) {
  auto acc = data::Frames{frameOf({data::NewField("a", std::nullopt, std::vector<std::optional<double>>{1}),
                                   data::NewField("b", std::nullopt, std::vector<std::optional<std::string>>{"x"})})};
  auto page = data::Frames{
      frameOf({data::NewField("renamed", std::nullopt, std::vector<std::optional<double>>{2}),
               data::NewField("b", std::nullopt, std::vector<std::optional<std::string>>{"y"}),
               data::NewField("extra", std::nullopt, std::vector<std::optional<double>>{9})}),
      idFrame(0, 4)};
  auto r = appendFrames(acc, page);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 2u) << "a frame first seen on a later page is kept";
  const data::Frame& f = *(*r)[0];
  ASSERT_EQ(f.Fields.size(), 4u);
  EXPECT_EQ(texts(f, "a"), (std::vector<std::string>{"1", "null"}));
  EXPECT_EQ(texts(f, "b"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(texts(f, "renamed"), (std::vector<std::string>{"null", "2"}));
  EXPECT_EQ(texts(f, "extra"), (std::vector<std::string>{"null", "9"}));
  EXPECT_TRUE(f.RowLen().ok());
  EXPECT_EQ((*r)[1]->Rows(), 4u);
}

TEST(AppendFrames, FirstPageBecomesTheAccumulation) {
  auto page = data::Frames{idFrame(0, 3)};
  auto r = appendFrames({}, page);
  ASSERT_TRUE(r.ok());
  // Compares the pointers: with nothing gathered yet the page's own frame is taken over, not a
  // copy. Later merges may therefore work on the frame the page delivered.
  EXPECT_EQ((*r)[0], page[0]);
}

// A page whose values are all null says nothing about the real type of the column, so its text
// type must not make the merge fail. Row 2 is the second of the two nulls added after the number.
TEST(AppendFrames, AllNullColumnOfAnotherTypeIsAppendedAsNulls) {
  auto acc = data::Frames{frameOf({data::NewField("a", std::nullopt, std::vector<std::optional<double>>{1})})};
  auto page = data::Frames{
      frameOf({data::NewField("a", std::nullopt, std::vector<std::optional<std::string>>{std::nullopt, std::nullopt})})};
  auto r = appendFrames(acc, page);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)[0]->Rows(), 3u);
  EXPECT_TRUE((*r)[0]->NilAt(0, 2));
}

// Field "a" starts as a type that can't hold null and has to become nullable before the missing
// row can be filled. A whole number and a fraction meet in float, so 5 and 0.5 keep their values,
// while a number and a text can meet only in text.
TEST(AppendFrames, MissingFieldsGetNullsAndTypesWiden) {
  auto acc = data::Frames{frameOf({data::NewField("a", std::nullopt, std::vector<double>{1}),
                                   data::NewField("b", std::nullopt, std::vector<std::optional<double>>{2}),
                                   data::NewField("c", std::nullopt, std::vector<std::optional<int64_t>>{5})})};
  auto page = data::Frames{frameOf({data::NewField("b", std::nullopt, std::vector<std::optional<std::string>>{"s"}),
                                    data::NewField("c", std::nullopt, std::vector<std::optional<double>>{0.5})})};
  auto r = appendFrames(acc, page);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const data::Frame& f = *(*r)[0];
  EXPECT_EQ(texts(f, "a"), (std::vector<std::string>{"1", "null"})) << "a field the page lacks gets nulls";
  EXPECT_EQ(f.Fields[0]->Type(), data::FieldType::NullableFloat64);
  EXPECT_EQ(texts(f, "b"), (std::vector<std::string>{"2", "s"})) << "number and text widen into text";
  EXPECT_EQ(f.Fields[1]->Type(), data::FieldType::NullableString);
  EXPECT_EQ(texts(f, "c"), (std::vector<std::string>{"5", "0.5"})) << "numbers widen into float";
  EXPECT_EQ(f.Fields[2]->Type(), data::FieldType::NullableFloat64);
}

// Position plays no part: the page's first frame goes to the third one gathered, because both are
// named "cpu" and labelled "web". The unnamed "web" frame goes to the first, so equal labels under
// another name are no match. "api" is new and comes last.
TEST(AppendFrames, FramesMatchByNameAndSharedLabels) {
  auto series = [](std::string name, std::string service, double v) {
    auto f = frameOf({data::NewField("value", data::Labels{{"service", service}}, std::vector<std::optional<double>>{v})});
    f->Name = std::move(name);
    return f;
  };
  auto acc = data::Frames{series("", "web", 1), series("", "worker", 2), series("cpu", "web", 3)};
  auto page = data::Frames{series("cpu", "web", 30), series("", "api", 4), series("", "web", 5)};
  auto r = appendFrames(acc, page);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ(texts(*(*r)[0], "value"), (std::vector<std::string>{"1", "5"}));
  EXPECT_EQ(texts(*(*r)[1], "value"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(texts(*(*r)[2], "value"), (std::vector<std::string>{"3", "30"}));
  EXPECT_EQ(texts(*(*r)[3], "value"), (std::vector<std::string>{"4"}));
}

// Uneven columns are found before anything is written. The frames are shared through pointers, so
// a merge that stopped halfway would show up in the caller's own frame, which the last two checks
// look at.
TEST(AppendFrames, FramesWithColumnsOfDifferentLengthsAreRefused) {
  auto acc = data::Frames{frameOf({data::NewField("a", std::nullopt, std::vector<std::optional<double>>{1})})};
  auto page = data::Frames{frameOf({data::NewField("a", std::nullopt, std::vector<std::optional<double>>{3}),
                                    data::NewField("b", std::nullopt, std::vector<std::optional<double>>{4, 5})})};
  auto r = appendFrames(acc, page);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "frame 0 of the page cannot be merged: frame has different field lengths, field 0 is len 1 but field 1 "
            "is len 2");
  EXPECT_EQ(acc[0]->Rows(), 1u) << "a refused merge changes nothing";
  EXPECT_EQ(acc[0]->Fields.size(), 1u);
}

// A frame without fields stands for a selection that found nothing. It must not stay beside real
// data as a second frame, whichever of the two comes first.
TEST(AppendFrames, AnEmptySelectionGivesWayToData) {
  auto empty = std::make_shared<data::Frame>();
  auto r = appendFrames({empty}, {idFrame(0, 2)});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]->Rows(), 2u);
  r = appendFrames({idFrame(0, 2)}, {std::make_shared<data::Frame>()});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u) << "a later page that selected nothing adds nothing";
  EXPECT_EQ((*r)[0]->Rows(), 2u);
}

TEST(CollectPages, UnmergeablePageFailsWithItsURL) {
  PlanFixture fx(offsetPaging(1));
  FakeSource src;
  PageSource s = src.source();
  int call = 0;
  // The scripted answers can only frame an "id" column, so this test replaces the framing step.
  // The first call returns a sound frame and the second one with columns of length 1 and 2. The
  // fetch still goes through the fake source, which supplies the URL.
  s.fetchAndFrame = [&](const base::Context& ctx, const FetchFunc& fetch) -> OrResponse<FramedFetch> {
    FetchOutcome out = fetch(ctx);
    fetchResult fr;
    fr.request = *out.request;
    fr.urlString = out.request->URL;
    data::FramePtr f = ++call == 1 ? idFrame(0, 1)
                                   : frameOf({data::NewField("id", std::nullopt, std::vector<std::string>{"x"}),
                                              data::NewField("n", std::nullopt, std::vector<double>{1, 2})});
    return FramedFetch{fr, data::Frames{f}};
  };
  auto r = collectPages(kCtx, s, fx.plan);
  ASSERT_TRUE(std::holds_alternative<backend::DataResponse>(r));
  const auto& resp = std::get<backend::DataResponse>(r);
  EXPECT_EQ(resp.Error.Message(),
            "error merging page 2 of query items: frame 0 of the page cannot be merged: frame has different field "
            "lengths, field 0 is len 1 but field 1 is len 2");
  // This is the URL of the second page, at offset 1 because the page size is 1. The message counts
  // pages from 1 but frames within a page from 0.
  EXPECT_EQ(resp.Frames[0]->Meta->ExecutedQueryString, "http://127.0.0.1:1/items?filter=x&limit=1&offset=1");
}

// Gives the path at the start of a selector whose list can be counted before filtering. An empty
// path means the whole answer, while nullopt means there is no such path. A condition in brackets
// is cut off, but a numeric index, a function call or a constructed list gives nullopt.
TEST(LeadingPlainPath, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"rows[$substring(id,0,8) != \"_design/\"]", "rows"},
      {"rows[type = 'x'].doc", "rows"},
      {"$.data.items", "data.items"},
      {"data.items.name", "data.items.name"},
      {"items.#.name", "items"},
      {" rows ", "rows"},
      {"", ""},
      {"$", ""},
      {"$[active]", ""},
      {"$[0]", std::nullopt},
      {"results[0].series", std::nullopt},
      {"items.0.name", std::nullopt},
      {"rows[ -1 ]", std::nullopt},
      {"$filter(rows, function($r) { $r.ok })", std::nullopt},
      {"$count(rows)", std::nullopt},
      {"[[rows]]", std::nullopt},
      {"\"text\"", std::nullopt},
  };
  for (const auto& [selector, want] : cases) EXPECT_EQ(leadingPlainPath(selector), want) << selector;
}

// A count selector comes first, then the list at the selector's leading path, and last the rows
// that were framed. The body has 3 rows and the frame 2, so the result tells which source was
// used.
TEST(PageItemCount, CountsTheListTheSelectorReads) {
  ps::Query def;
  def.pagination = offsetPaging(10);
  const std::string body = R"({"rows":[{"id":"a"},{"id":"_design/b"},{"id":"c"}],"meta":{"n":"7"}})";
  data::Frames framed{idFrame(0, 2)};
  struct Case {
    std::string rootSelector, countSelector;
    int64_t want;
  };
  for (const auto& c : std::vector<Case>{{"rows[id != '_design/b']", "", 3},
                                         {"$count(rows)", "", 2},  // no path: the framed rows
                                         {"meta", "", 2},          // not a list: the framed rows
                                         {"rows[0]", "", 2},
                                         {"rows", "meta.n", 7},
                                         {"rows", "$count(rows) * 2", 6}}) {
    def.parsingOptions.rootSelector = c.rootSelector;
    def.pagination->countSelector = c.countSelector;
    auto n = pageItemCount(kCtx, body, def, framed);
    ASSERT_TRUE(n.ok()) << c.rootSelector << " " << n.error().Message();
    EXPECT_EQ(*n, c.want) << c.rootSelector << " " << c.countSelector;
  }
  def.parsingOptions.rootSelector = "$[$ > 1]";
  def.pagination->countSelector = "";
  // The condition keeps 3 of the 4 numbers, yet 4 must be counted, since the offset has to move
  // past what the server sent. The blanks around the list check that the body is parsed and not
  // judged by its first character.
  auto n = pageItemCount(kCtx, " [1, 2, 3, 4] ", def, framed);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4) << "a selector over the whole answer counts its list";
  // Once a count selector is set, a missing result is an error and does not fall back to the list
  // or the framed rows, although both could be counted here.
  def.pagination->countSelector = "meta.missing";
  n = pageItemCount(kCtx, body, def, framed);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message(), "count selector \"meta.missing\" gave no item count");
  def.pagination->countSelector = "rows[";
  n = pageItemCount(kCtx, body, def, framed);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message().rfind("count selector \"rows[\" failed: ", 0), 0u) << n.error().Message();
}

// Takes the largest frame and not the sum, so 2 and 5 rows give 5. A null frame is passed over,
// and no frames at all give 0.
TEST(MaxRows, LargestFrame) {
  EXPECT_EQ(maxRows({}), 0);
  EXPECT_EQ(maxRows({idFrame(0, 2), nullptr, idFrame(0, 5)}), 5);
}

}  // namespace
}  // namespace pluginclient
