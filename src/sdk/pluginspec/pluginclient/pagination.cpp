/*
 * Answers one query from one or more requests. collectPages drives the loop: it hands fetchPage
 * the cursor that the page before gave, merges the new frames and stops at an empty cursor, an
 * error response or the page limit. fetchPage picks the strategy, whose function turns the cursor
 * into a request, runs it through fetchFramed and derives the next cursor from the answer. Cursors
 * are plain text and the strategies keep no state between calls, so a single page can also be
 * fetched on its own. Failures travel as a finished DataResponse inside OrResponse.
 */
#include "sdk/pluginspec/pluginclient/pagination.h"

#include <limits>
#include <set>

#include "backend/httpclient/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "experimental/status/source.h"
#include "json/parse.h"
#include "json/write.h"
#include "sdk/pluginspec/pluginclient/execute.h"
#include "sdk/pluginspec/pluginclient/link_header.h"
#include "sdk/pluginspec/pluginclient/page_count.h"
#include "sdk/pluginspec/pluginclient/response_cap.h"
#include "sdk/pluginspec/pluginclient/response_headers.h"
#include "sdk/pluginspec/pluginclient/url_resolve.h"
#include "sdk/pluginspec/pluginclient/value_text.h"

namespace pluginclient {

namespace ps = pluginspec;

namespace {

// A page together with the raw exchange behind it. The strategies need the body, the headers and
// the request after framing, to work out the next cursor.
struct FramedPage {
  Page page;
  fetchResult result;
};

// Runs one fetch through the source and sorts its outcome into a page without a next cursor, which
// the calling strategy fills in. A failure comes back as the error response the source made.
OrResponse<FramedPage> fetchFramed(const base::Context& ctx, const PageSource& src, const FetchFunc& fetch) {
  auto r = src.fetchAndFrame(ctx, fetch);
  if (auto* resp = std::get_if<backend::DataResponse>(&r)) return std::move(*resp);
  auto& [fr, frames] = std::get<FramedFetch>(r);
  FramedPage out;
  out.page.frames = std::move(frames);
  // The URL and the headers are read before the exchange is moved into the result below; after the
  // move they would be gone.
  out.page.executedQuery = fr.urlString;
  if (src.responseHeaders) out.page.responseHeaders = src.responseHeaders(fr.response.Headers);
  out.result = std::move(fr);
  return out;
}

// The count a response header holds: trimmed decimal digits, not negative.
std::optional<int64_t> headerTotal(const httpclient::Header& headers, const std::string& name) {
  if (name.empty() || !headers.Has(name)) return std::nullopt;
  // A header that does not hold a count is treated like an absent one, so pageTotal goes on to the
  // selector and the query does not fail.
  auto n = parseOffsetCursor(base::TrimASCIISpace(headers.Get(name)));
  if (!n.ok() || *n < 0) return std::nullopt;
  return *n;
}

// The total item count a page's answer gives: its total header when that
// holds a count, else the total selector's.
std::optional<int64_t> pageTotal(const base::Context& ctx, const ps::Pagination& p, const fetchResult& fr) {
  if (auto total = headerTotal(fr.response.Headers, p.totalHeader)) return total;
  return extractTotal(fr.body, p.totalSelector, &ctx);
}

// A page whose items could not be counted fails the query.
backend::DataResponse countError(const PageSource& src, const QueryPlan& plan, const FramedPage& fp,
                                 const base::Error& err) {
  return src.errorResponse(base::Errorf("error counting the items of query %s: %w", plan.query.QueryType, err),
                           fp.page.executedQuery, std::string());
}

// Shared by the check for a page that names itself and the check in collectPages for longer
// cycles.
base::Error loopError(const QueryPlan& plan, const std::string& cursor) {
  return base::Errorf("pagination of query %s loops: the cursor %q comes back", plan.query.QueryType, cursor);
}

// Names the kind of a value for an error message. It expects a value that is neither text, number
// nor null, which is why a boolean is all that remains at the end.
const char* kindName(const json::Value& v) {
  if (v.isObject()) return "an object";
  if (v.isArray()) return "a list";
  return "a boolean";
}

// The JSON body with one top-level member set to a text.
base::Result<std::string> bodyWithMember(const std::string& body, const std::string& key, const std::string& value) {
  auto doc = json::Parse(body);
  if (!doc.ok()) return doc.error();
  if (!doc->isObject()) return base::Error::New("the body is not a JSON object");
  // The cursor is written as a JSON text even when the answer gave it as a number: 42 goes out as
  // "42".
  doc->mutableObject().set(key, json::Value(value));
  json::WriteOptions opts;  // as the body was composed
  opts.sortKeys = true;
  opts.escapeHtml = true;
  return json::Write(*doc, opts);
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
  // One sign at most is taken off. A second one, or a sign with nothing after it, then fails the
  // digit check.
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
    // Checks before multiplying, since signed overflow is undefined. With v at
    // -922337203685477580, the digit 8 gives the bound -922337203685477580 and passes, reaching
    // exactly the minimum; the digit 9 gives the bound -922337203685477579, which v is below, so
    // it is refused.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return base::Errorf("parsing %q: value out of range", cursor);
    v = v * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart: 9223372036854775808 without a minus sign
    // accumulates to it and must be refused before the negation.
    if (v == std::numeric_limits<int64_t>::min()) return base::Errorf("parsing %q: value out of range", cursor);
    v = -v;
  }
  return v;
}

// Decides from one page whether another follows, and at which offset. With pageSize 50,
// startOffset 0, offset 100 and 50 rows, a total of 150 ends the paging, while a total of 151 or
// no total gives "150".
std::string nextOffsetCursor(const ps::Pagination& p, int64_t offset, int64_t rows, std::optional<int64_t> total) {
  if (rows <= 0) return {};
  // A page shorter than the size asked for is taken as the last one, whatever the total says.
  if (p.pageSize > 0 && rows < p.pageSize) return {};
  // Subtracting startOffset turns the offset into a count of items seen: counting from 1, offset
  // 101 with 50 rows makes 150. The wide type keeps the sum from overflowing near the end of the
  // 64-bit range.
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
      // The first match decides, and later links with the same relation are not looked at. Without
      // a request the link is resolved against an empty base.
      return resolveURL(req ? std::string_view(req->URL) : std::string_view(), ref.url);
    }
  }
  return {};
}

// The next cursor stays empty, so collectPages stops after this one request.
OrResponse<Page> fetchUnpaginatedPage(const base::Context& ctx, const PageSource& src, const QueryPlan& plan) {
  FetchFunc fetch = [&](const base::Context& c) { return src.fetchPath(c, plan.urlParams); };
  auto r = fetchFramed(ctx, src, fetch);
  if (auto* resp = std::get_if<backend::DataResponse>(&r)) return std::move(*resp);
  return std::move(std::get<FramedPage>(r).page);
}

// The counterpart of nextOffsetCursor for page numbers. With startPage 1, pageSize 20, page 3 and
// 20 items, 40 items came before: a total of 60 ends the paging, a total of 61 gives "4".
std::string nextPageNumberCursor(const ps::Pagination& p, int64_t page, int64_t items, std::optional<int64_t> total) {
  if (items <= 0) return {};
  if (p.pageSize > 0 && items < p.pageSize) return {};
  int64_t perPage = p.pageSize > 0 ? p.pageSize : items;
  // The items on the pages before this one. The page is widened before the subtraction, so that
  // neither it nor the product can overflow with a far-off page number from a cursor. The default
  // of 1 must match the first page that fetchPageNumberPage sends.
  __int128 before = (static_cast<__int128>(page) - p.startPage.value_or(1)) * perPage;
  if (total && before + items >= *total) return {};
  int64_t next = 0;
  // The highest page number has no successor, so it counts as the last page.
  if (__builtin_add_overflow(page, 1, &next)) return {};
  return std::to_string(next);
}

namespace {

// The next number after a page of the offset and page-number strategies
// ("" when the page was the last).
using NextNumber = std::string (*)(const ps::Pagination&, int64_t number, int64_t items, std::optional<int64_t> total);

// A page of the strategies that count: the cursor is the number to send
// under numberParam (first when there is none yet), and the next one
// follows from the items the server sent.
OrResponse<Page> fetchNumberedPage(const base::Context& ctx, const PageSource& src, const QueryPlan& plan,
                                   const std::string& cursor, int64_t first, const std::string& numberParam,
                                   NextNumber next) {
  const ps::Pagination& p = *plan.queryDefinition->pagination;
  int64_t number = first;
  if (!cursor.empty()) {
    auto parsed = parseOffsetCursor(cursor);
    // The cursor can come from outside through QueryPage, so a malformed one is answered with an
    // error response before any request is sent; the executed query is therefore empty.
    if (!parsed.ok()) {
      auto err = base::Errorf("invalid pagination cursor %q for query %s: %w", cursor, plan.query.QueryType,
                              parsed.error());
      auto source = errorSourceFromErr(parsed.error());
      return src.errorResponse(err, "", source ? source->Raw() : std::string());
    }
    number = *parsed;
  }
  // A copy, because the plan is shared by all pages. The size and the number replace values that
  // the plan already has under the same names.
  UrlValues values = plan.urlParams;
  if (!p.sizeParam.empty() && p.pageSize > 0) values[p.sizeParam] = {std::to_string(p.pageSize)};
  if (!numberParam.empty()) values[numberParam] = {std::to_string(number)};
  // The fetch refers to the local values, which is sound because fetchFramed runs it before this
  // function returns.
  FetchFunc fetch = [&](const base::Context& c) { return src.fetchPath(c, values); };
  auto r = fetchFramed(ctx, src, fetch);
  if (auto* resp = std::get_if<backend::DataResponse>(&r)) return std::move(*resp);
  FramedPage& fp = std::get<FramedPage>(r);
  // The server's items, not the framed rows, drive the paging.
  auto items = pageItemCount(ctx, fp.result.body, *plan.queryDefinition, fp.page.frames);
  if (!items.ok()) return countError(src, plan, fp, items.error());
  // The number just sent, not the cursor text, is the base for the next one, so the first page and
  // later pages are handled alike.
  fp.page.nextCursor = next(p, number, *items, pageTotal(ctx, p, fp.result));
  return std::move(fp.page);
}

}  // namespace

// startOffset serves twice: it is the offset of the first page here, and nextOffsetCursor
// subtracts it to count the items seen.
OrResponse<Page> fetchOffsetPage(const base::Context& ctx, const PageSource& src, const QueryPlan& plan,
                                 const std::string& cursor) {
  const ps::Pagination& p = *plan.queryDefinition->pagination;
  return fetchNumberedPage(ctx, src, plan, cursor, p.startOffset, p.offsetParam, nextOffsetCursor);
}

OrResponse<Page> fetchPageNumberPage(const base::Context& ctx, const PageSource& src, const QueryPlan& plan,
                                     const std::string& cursor) {
  const ps::Pagination& p = *plan.queryDefinition->pagination;
  return fetchNumberedPage(ctx, src, plan, cursor, p.startPage.value_or(1), p.pageParam, nextPageNumberCursor);
}

// Sends the cursor of the previous answer and reads the next one from the body with
// cursorSelector. The first page has no cursor and goes out just as the plan describes it.
OrResponse<Page> fetchCursorPage(const base::Context& ctx, const PageSource& src, const QueryPlan& plan,
                                 const std::string& cursor) {
  const ps::Pagination& p = *plan.queryDefinition->pagination;
  const std::string& queryType = plan.query.QueryType;
  UrlValues values = plan.urlParams;
  // Stays unset unless a cursor has to be placed in the body; the plan's own body is sent then.
  std::optional<std::string> body;
  if (!cursor.empty()) {
    // An explicit cursorIn decides. When it is empty, the cursor goes in the body if the plan has
    // one and in the URL query otherwise.
    bool inBody = p.cursorIn == "body" || (p.cursorIn.empty() && plan.bodyBytes);
    if (!inBody) {
      values[p.cursorParam] = {cursor};
    } else if (!plan.bodyBytes) {
      return src.errorResponse(
          base::Errorf("the pagination cursor of query %s goes in the JSON body, but the request has none", queryType),
          "", std::string());
    } else {
      auto placed = bodyWithMember(*plan.bodyBytes, p.cursorParam, cursor);
      if (!placed.ok())
        return src.errorResponse(
            base::Errorf("error placing the pagination cursor of query %s in the body: %w", queryType, placed.error()),
            "", std::string());
      body = std::move(placed).value();
    }
  }
  FetchFunc fetch;
  if (body) {
    fetch = [&](const base::Context& c) { return src.fetchPathBody(c, values, *body); };
  } else {
    fetch = [&](const base::Context& c) { return src.fetchPath(c, values); };
  }
  auto r = fetchFramed(ctx, src, fetch);
  if (auto* resp = std::get_if<backend::DataResponse>(&r)) return std::move(*resp);
  FramedPage& fp = std::get<FramedPage>(r);
  // The selector reads the raw body, not the frames, so the cursor need not be part of what the
  // query shows.
  auto selected = selectFromBody(fp.result.body, p.cursorSelector, &ctx);
  if (!selected.ok())
    return src.errorResponse(base::Errorf("the cursor selector %q of query %s failed: %s", p.cursorSelector, queryType,
                                          selected.error().Message()),
                             fp.page.executedQuery, std::string());
  std::string next;
  // No value, null and an empty text all leave next empty, which marks the last page. Objects,
  // lists and booleans are errors, as they cannot be sent back as a cursor.
  if (selected->has_value()) {
    const json::Value& v = **selected;
    if (v.isString()) {
      next = v.asString();
    } else if (v.isNumber()) {
      next = FormatValue(v);
    } else if (!v.isNull()) {
      return src.errorResponse(base::Errorf("the cursor selector %q of query %s gave %s, not a text or a number",
                                            p.cursorSelector, queryType, kindName(v)),
                               fp.page.executedQuery, std::string());
    }
  }
  // A page that names itself would be fetched forever.
  if (!next.empty() && next == cursor) return src.errorResponse(loopError(plan, next), fp.page.executedQuery, "");
  fp.page.nextCursor = std::move(next);
  return std::move(fp.page);
}

OrResponse<Page> fetchLinkHeaderPage(const base::Context& ctx, const PageSource& src, const QueryPlan& plan,
                                     const std::string& cursor) {
  const ps::Pagination& p = *plan.queryDefinition->pagination;
  FetchFunc fetch;
  if (!cursor.empty()) {
    // The cursor is a whole URL, and fetchURL sends the plan's headers and body along with it, so
    // it must stay on the service's own host. The check comes before any request, and the refused
    // URL is reported as the executed query.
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

// Picks the strategy's function. A definition without pagination is a plain single request,
// whereas an unknown strategy is an error.
OrResponse<Page> fetchPage(const base::Context& ctx, const PageSource& src, const QueryPlan& plan,
                           const std::string& cursor) {
  const auto& p = plan.queryDefinition->pagination;
  if (p && p->strategy == ps::kPaginationStrategyOffset) return fetchOffsetPage(ctx, src, plan, cursor);
  if (p && p->strategy == ps::kPaginationStrategyLinkHeader) return fetchLinkHeaderPage(ctx, src, plan, cursor);
  if (p && p->strategy == ps::kPaginationStrategyPage) return fetchPageNumberPage(ctx, src, plan, cursor);
  if (p && p->strategy == ps::kPaginationStrategyCursor) return fetchCursorPage(ctx, src, plan, cursor);
  if (!p) return fetchUnpaginatedPage(ctx, src, plan);
  // The loader refuses such a spec; a definition built otherwise never
  // turns into a silent single request.
  return src.errorResponse(base::Errorf("unknown pagination strategy %q for query %s", p->strategy,
                                        plan.query.QueryType),
                           "", std::string());
}

// Any failure discards the pages gathered so far: the caller gets either the merged frames or one
// error response, never a part of the data with an error.
OrResponse<data::Frames> collectPages(const base::Context& callCtx, const PageSource& src, const QueryPlan& plan) {
  // The body limit counts every page of the query together.
  const base::Context ctx = WithResponseBytesCounter(callCtx);
  const auto& pagination = plan.queryDefinition->pagination;
  int64_t limit = ps::ResolvedMaxPages(pagination);
  const bool cursors = pagination && pagination->strategy == ps::kPaginationStrategyCursor;
  std::set<std::string> followed;  // the cursors sent so far
  std::string cursor;
  data::Frames accumulated;
  json::Value lastHeaders;
  // Running out of the limit is not an error. The frames gathered by then are returned even if the
  // last page named a next one.
  for (int64_t page = 1; limit > 0; ++page, --limit) {
    auto r = fetchPage(ctx, src, plan, cursor);
    if (auto* resp = std::get_if<backend::DataResponse>(&r)) return std::move(*resp);
    Page& pg = std::get<Page>(r);
    // Overwritten on each page, also with null: a last page without headers to show leaves the
    // result without them.
    lastHeaders = std::move(pg.responseHeaders);
    auto merged = appendFrames(std::move(accumulated), pg.frames);
    if (!merged.ok())
      return src.errorResponse(
          base::Errorf("error merging page %d of query %s: %w", page, plan.query.QueryType, merged.error()),
          pg.executedQuery, std::string());
    accumulated = std::move(merged).value();
    cursor = std::move(pg.nextCursor);
    if (cursor.empty()) break;
    // Finds cycles of several pages: if the answers name A, B and then A again, the third insert
    // fails. On the last allowed page the cursor will not be followed, so a repeat there does no
    // harm and is not checked. Offsets and page numbers only grow, so they need no such check.
    if (cursors && limit > 1 && !followed.insert(cursor).second)
      return src.errorResponse(loopError(plan, cursor), pg.executedQuery, std::string());
  }
  // The merged frames keep the first page's metadata; the headers are
  // those of the last page (the latest rate-limit figures, say).
  if (!lastHeaders.isNull()) setResponseHeaders(accumulated, lastHeaders);
  return accumulated;
}

}  // namespace pluginclient
