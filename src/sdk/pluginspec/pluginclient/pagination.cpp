#include "sdk/pluginspec/pluginclient/pagination.h"

#include <limits>

#include "backend/httpclient/errors.h"
#include "base/format.h"
#include "experimental/status/source.h"
#include "sdk/pluginspec/pluginclient/execute.h"
#include "sdk/pluginspec/pluginclient/link_header.h"
#include "sdk/pluginspec/pluginclient/page_count.h"
#include "sdk/pluginspec/pluginclient/response_cap.h"
#include "sdk/pluginspec/pluginclient/url_resolve.h"

namespace pluginclient {

namespace ps = pluginspec;

namespace {

struct FramedPage {
  Page page;
  fetchResult result;
};

OrResponse<FramedPage> fetchFramed(const base::Context& ctx, const PageSource& src, const FetchFunc& fetch) {
  auto r = src.fetchAndFrame(ctx, fetch);
  if (auto* resp = std::get_if<backend::DataResponse>(&r)) return std::move(*resp);
  auto& [fr, frames] = std::get<FramedFetch>(r);
  FramedPage out;
  out.page.frames = std::move(frames);
  out.page.executedQuery = fr.urlString;
  out.result = std::move(fr);
  return out;
}

}  // namespace

int64_t maxRows(const data::Frames& frames) {
  int64_t most = 0;
  for (const auto& f : frames)
    if (f) most = std::max<int64_t>(most, static_cast<int64_t>(f->Rows()));
  return most;
}

std::optional<int64_t> extractTotal(std::string_view body, std::string_view selector, const base::Context* ctx) {
  if (selector.empty()) return std::nullopt;
  auto total = selectCount(body, selector, ctx);
  return total.ok() ? *total : std::nullopt;
}

base::Result<int64_t> parseOffsetCursor(std::string_view cursor) {
  std::string_view digits = cursor;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool allDigits = !digits.empty();
  for (char c : digits) allDigits = allDigits && c >= '0' && c <= '9';
  if (!allDigits) return base::Errorf("parsing %q: invalid syntax", cursor);
  // Accumulate toward the negative side, which holds the larger magnitude.
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return base::Errorf("parsing %q: value out of range", cursor);
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == std::numeric_limits<int64_t>::min()) return base::Errorf("parsing %q: value out of range", cursor);
    v = -v;
  }
  return v;
}

std::string nextOffsetCursor(const ps::Pagination& p, int64_t offset, int64_t rows, std::optional<int64_t> total) {
  if (rows <= 0) return {};
  if (p.pageSize > 0 && rows < p.pageSize) return {};
  if (total && static_cast<__int128>(offset) + rows - p.startOffset >= *total) return {};
  int64_t next = 0;
  // An offset at the end of the integer range cannot advance: last page.
  if (__builtin_add_overflow(offset, p.pageSize > 0 ? p.pageSize : rows, &next)) return {};
  return std::to_string(next);
}

std::string nextLinkURL(const httpclient::Response* resp, const httpclient::Request* req, std::string_view rel) {
  if (!resp) return {};
  std::string_view want = rel.empty() ? std::string_view("next") : rel;
  for (const std::string& value : resp->Headers.Values("Link")) {
    for (const linkRef& ref : parseLinkHeader(value)) {
      if (ref.rel != want) continue;
      return resolveURL(req ? std::string_view(req->URL) : std::string_view(), ref.url);
    }
  }
  return {};
}

OrResponse<Page> fetchUnpaginatedPage(const base::Context& ctx, const PageSource& src, const QueryPlan& plan) {
  FetchFunc fetch = [&](const base::Context& c) { return src.fetchPath(c, plan.urlParams); };
  auto r = fetchFramed(ctx, src, fetch);
  if (auto* resp = std::get_if<backend::DataResponse>(&r)) return std::move(*resp);
  return std::move(std::get<FramedPage>(r).page);
}

OrResponse<Page> fetchOffsetPage(const base::Context& ctx, const PageSource& src, const QueryPlan& plan,
                                 const std::string& cursor) {
  const ps::Pagination& p = *plan.queryDefinition->pagination;
  int64_t offset = p.startOffset;
  if (!cursor.empty()) {
    auto parsed = parseOffsetCursor(cursor);
    if (!parsed.ok()) {
      auto err = base::Errorf("invalid pagination cursor %q for query %s: %w", cursor, plan.query.QueryType,
                              parsed.error());
      auto source = errorSourceFromErr(parsed.error());
      return src.errorResponse(err, "", source ? source->Raw() : std::string());
    }
    offset = *parsed;
  }
  UrlValues values = plan.urlParams;
  if (!p.sizeParam.empty() && p.pageSize > 0) values[p.sizeParam] = {std::to_string(p.pageSize)};
  if (!p.offsetParam.empty()) values[p.offsetParam] = {std::to_string(offset)};
  FetchFunc fetch = [&](const base::Context& c) { return src.fetchPath(c, values); };
  auto r = fetchFramed(ctx, src, fetch);
  if (auto* resp = std::get_if<backend::DataResponse>(&r)) return std::move(*resp);
  FramedPage& fp = std::get<FramedPage>(r);
  // The server's items, not the framed rows, drive the paging.
  auto items = pageItemCount(ctx, fp.result.body, *plan.queryDefinition, fp.page.frames);
  if (!items.ok())
    return src.errorResponse(
        base::Errorf("error counting the items of query %s: %w", plan.query.QueryType, items.error()),
        fp.page.executedQuery, std::string());
  auto total = extractTotal(fp.result.body, p.totalSelector, &ctx);
  fp.page.nextCursor = nextOffsetCursor(p, offset, *items, total);
  return std::move(fp.page);
}

OrResponse<Page> fetchLinkHeaderPage(const base::Context& ctx, const PageSource& src, const QueryPlan& plan,
                                     const std::string& cursor) {
  const ps::Pagination& p = *plan.queryDefinition->pagination;
  FetchFunc fetch;
  if (!cursor.empty()) {
    if (!src.sameHost(cursor))
      return src.errorResponse(
          base::Errorf("refusing to follow cross-host pagination cursor for query %s", plan.query.QueryType), cursor,
          status::SourceDownstream.Raw());
    fetch = [&](const base::Context& c) { return src.fetchURL(c, cursor); };
  } else {
    fetch = [&](const base::Context& c) { return src.fetchPath(c, plan.urlParams); };
  }
  auto r = fetchFramed(ctx, src, fetch);
  if (auto* resp = std::get_if<backend::DataResponse>(&r)) return std::move(*resp);
  FramedPage& fp = std::get<FramedPage>(r);
  // A next link that repeats the query string carries its API keys: the
  // cursor leaves the plugin (the options route) with them masked, and
  // following it sets them again.
  fp.page.nextCursor =
      httpclient::MaskQueryValues(nextLinkURL(&fp.result.response, &fp.result.request, p.rel),
                                  fp.result.request.SecretQueryKeys);
  return std::move(fp.page);
}

OrResponse<Page> fetchPage(const base::Context& ctx, const PageSource& src, const QueryPlan& plan,
                           const std::string& cursor) {
  const auto& p = plan.queryDefinition->pagination;
  if (p && p->strategy == ps::kPaginationStrategyOffset) return fetchOffsetPage(ctx, src, plan, cursor);
  if (p && p->strategy == ps::kPaginationStrategyLinkHeader) return fetchLinkHeaderPage(ctx, src, plan, cursor);
  return fetchUnpaginatedPage(ctx, src, plan);
}

OrResponse<data::Frames> collectPages(const base::Context& callCtx, const PageSource& src, const QueryPlan& plan) {
  // The body limit counts every page of the query together.
  const base::Context ctx = WithResponseBytesCounter(callCtx);
  int64_t limit = ps::ResolvedMaxPages(plan.queryDefinition->pagination);
  std::string cursor;
  data::Frames accumulated;
  for (int64_t page = 1; limit > 0; ++page, --limit) {
    auto r = fetchPage(ctx, src, plan, cursor);
    if (auto* resp = std::get_if<backend::DataResponse>(&r)) return std::move(*resp);
    Page& pg = std::get<Page>(r);
    auto merged = appendFrames(std::move(accumulated), pg.frames);
    if (!merged.ok())
      return src.errorResponse(
          base::Errorf("error merging page %d of query %s: %w", page, plan.query.QueryType, merged.error()),
          pg.executedQuery, std::string());
    accumulated = std::move(merged).value();
    cursor = std::move(pg.nextCursor);
    if (cursor.empty()) break;
  }
  return accumulated;
}

}  // namespace pluginclient
