// What paging costs besides the requests: planning each page, counting its
// items or evaluating the cursor selector over its body, and merging its
// frames into the query's, for offset, page-number and cursor paging over
// the same answers. The pages come from memory, so the figures are the
// connector's own work per page.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sdk/pluginspec/pluginclient/pagination.h"

namespace {

namespace pc = pluginclient;
namespace ps = pluginspec;

// Page size shared by the bodies, the frames and the pageSize that offset and page-number paging
// ask for. Keep these equal, so that every page is exactly full.
constexpr int64_t kRows = 100;  // items per page

// The body of page i of n: kRows items, and the next cursor unless last.
std::string pageBody(int64_t i, int64_t n) {
  std::string items;
  // Ids run on across pages: row 5 of page 2 gets id 205.
  for (int64_t r = 0; r < kRows; ++r)
    items += (r ? "," : "") + std::string(R"({"id":)") + std::to_string(i * kRows + r) + R"(,"name":"item"})";
  // With n = 3, page 0 carries "c1", page 1 "c2" and page 2 null, which leaves cursor paging
  // nothing to follow.
  std::string next = i + 1 < n ? R"("c)" + std::to_string(i + 1) + "\"" : "null";
  return R"({"items":[)" + items + R"(],"next":)" + next + "}";
}

// Holds the same ids and names as pageBody(i) but does not parse it. It is built anew on every
// fetch, so filling these columns is part of the timed work.
data::FramePtr pageFrame(int64_t i) {
  std::vector<std::optional<double>> ids;
  std::vector<std::optional<std::string>> names;
  for (int64_t r = 0; r < kRows; ++r) {
    ids.push_back(double(i * kRows + r));
    names.push_back("item");
  }
  return data::NewFrame("", data::NewField("id", std::nullopt, ids), data::NewField("name", std::nullopt, names));
}

// Hands out prepared pages in order, whatever URL or parameters were asked for. The callbacks from
// source() capture this object's address, so it must stay in place and outlive them.
struct MemorySource {
  std::vector<std::string> bodies;
  int64_t served = 0;

  // The request has to be set because fetchAndFrame dereferences it; the body is added there, not
  // here.
  pc::FetchOutcome answer() {
    pc::FetchOutcome out;
    out.request = httpclient::Request{};
    out.request->URL = "http://127.0.0.1:1/items";
    out.response = httpclient::Response{};
    return out;
  }

  pc::PageSource source() {
    pc::PageSource s;
    s.fetchPath = [this](const base::Context&, const pc::UrlValues&) { return answer(); };
    s.fetchPathBody = [this](const base::Context&, const pc::UrlValues&, const std::string&) { return answer(); };
    s.fetchURL = [this](const base::Context&, const std::string&) { return answer(); };
    s.fetchAndFrame = [this](const base::Context& ctx, const pc::FetchFunc& fetch) -> pc::OrResponse<pc::FramedFetch> {
      pc::FetchOutcome out = fetch(ctx);
      // The fetch count picks the page, wrapping after the last: with 10 bodies an eleventh fetch
      // gets page 0 again. The modulo needs at least one body.
      int64_t i = served++ % static_cast<int64_t>(bodies.size());
      pc::fetchResult fr;
      fr.body = bodies[i];
      fr.request = *out.request;
      fr.urlString = out.request->URL;
      return pc::FramedFetch{std::move(fr), data::Frames{pageFrame(i)}};
    };
    s.sameHost = [](const std::string&) { return true; };
    s.errorResponse = [](const base::Error& err, const std::string&, const std::string&) {
      backend::DataResponse r;
      r.Error = err;
      return r;
    };
    return s;
  }
};

void BM_CollectPages(benchmark::State& state, ps::Pagination p) {
  const int64_t pages = state.range(0);
  // Full pages give offset and page-number paging no short page to end on, so the cap matches the
  // number of bodies.
  p.maxPages = pages;
  ps::Query def;
  def.parsingOptions.rootSelector = "items";
  def.pagination = p;
  pc::QueryPlan plan;
  // The plan only points at def, so def must live as long as the plan is used.
  plan.queryDefinition = &def;
  plan.query.QueryType = "items";
  plan.method = "GET";
  plan.urlPath = "/items";
  MemorySource src;
  for (int64_t i = 0; i < pages; ++i) src.bodies.push_back(pageBody(i, pages));
  const pc::PageSource source = src.source();
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    // Each iteration has to begin at page 0, or the cursors would no longer match the pages
    // served, whatever number of fetches the previous iteration made.
    src.served = 0;
    auto r = pc::collectPages(ctx, source, plan);
    if (!std::holds_alternative<data::Frames>(r)) {
      state.SkipWithError(std::get<backend::DataResponse>(r).Error.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * pages);  // pages per second
}

ps::Pagination offsetPaging() {
  ps::Pagination p;
  p.strategy = "offset";
  p.offsetParam = "offset";
  p.sizeParam = "limit";
  p.pageSize = kRows;
  return p;
}

ps::Pagination pagePaging() {
  ps::Pagination p;
  p.strategy = "page";
  p.pageParam = "page";
  p.sizeParam = "per_page";
  p.pageSize = kRows;
  return p;
}

ps::Pagination cursorPaging() {
  ps::Pagination p;
  p.strategy = "cursor";
  // Names the field that pageBody writes beside the items.
  p.cursorSelector = "next";
  p.cursorParam = "after";
  return p;
}

// As the rate is counted in pages, the runs of 10 and 100 can be compared directly: a lower rate
// at 100 means the cost per page grows with the number of pages.
BENCHMARK_CAPTURE(BM_CollectPages, offset, offsetPaging())->Arg(10)->Arg(100);
BENCHMARK_CAPTURE(BM_CollectPages, page, pagePaging())->Arg(10)->Arg(100);
BENCHMARK_CAPTURE(BM_CollectPages, cursor, cursorPaging())->Arg(10)->Arg(100);

}  // namespace
BENCHMARK_MAIN();
