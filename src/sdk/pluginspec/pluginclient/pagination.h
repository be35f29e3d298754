// Pagination: answering a query definition with a `pagination` record
// from several requests. "offset" writes an offset (and page size) into the
// URL query and advances it; "page" does the same with a page number;
// "cursor" sends the cursor the previous answer named (in the URL query or
// the JSON body); "link_header" follows the URL the server names in its
// Link header. Any other strategy fails the query (the loader refuses it).
//
// The page logic works against PageSource, the few calls it needs from a
// service, and sees nothing else of it, so it runs without the network in
// tests; paged_query.cpp binds it to a service client.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/data.h"
#include "backend/httpclient/httpclient.h"
#include "base/context.h"
#include "base/result.h"
#include "data/frame.h"
#include "json/value.h"
#include "sdk/pluginspec/pluginclient/exchange.h"
#include "sdk/pluginspec/pluginclient/plan.h"

namespace pluginclient {

// One page: its frames and the cursor of the page after it. An empty
// cursor means the first page on input and no further page on output.
struct Page {
  data::Frames frames;
  std::string nextCursor;
  std::string executedQuery;  // the URL the page was fetched from
  json::Value responseHeaders;  // the answer headers shown with the frames (null: none)
};

// What paging needs from a service client, for one plan.
struct PageSource {
  // Sends the plan's method and body to the plan's path with these URL
  // query values.
  std::function<FetchOutcome(const base::Context&, const UrlValues&)> fetchPath;
  // The same with another JSON body (a cursor in the body).
  std::function<FetchOutcome(const base::Context&, const UrlValues&, const std::string& body)> fetchPathBody;
  // Sends the plan's method and body to an absolute URL (no values added).
  std::function<FetchOutcome(const base::Context&, const std::string& url)> fetchURL;
  // Runs the fetch and frames its answer; the frames carry that request's
  // URL as executed-query text.
  std::function<OrResponse<FramedFetch>(const base::Context&, const FetchFunc&)> fetchAndFrame;
  // The headers of an answer that the definition shows with its frames
  // (null: none; unset: never any).
  std::function<json::Value(const httpclient::Header&)> responseHeaders;
  // Whether a URL has the scheme, host and port of the service's base URL.
  std::function<bool(const std::string& url)> sameHost;
  // The error response of a failure that happened beside a request
  // (source "" for none).
  std::function<backend::DataResponse(const base::Error&, const std::string& executedQuery,
                                      const std::string& source)>
      errorResponse;
};

// One page with the given cursor, by the plan's strategy.
OrResponse<Page> fetchPage(const base::Context& ctx, const PageSource& src, const QueryPlan& plan,
                           const std::string& cursor);
OrResponse<Page> fetchOffsetPage(const base::Context& ctx, const PageSource& src, const QueryPlan& plan,
                                 const std::string& cursor);
OrResponse<Page> fetchPageNumberPage(const base::Context& ctx, const PageSource& src, const QueryPlan& plan,
                                     const std::string& cursor);
OrResponse<Page> fetchCursorPage(const base::Context& ctx, const PageSource& src, const QueryPlan& plan,
                                 const std::string& cursor);
OrResponse<Page> fetchLinkHeaderPage(const base::Context& ctx, const PageSource& src, const QueryPlan& plan,
                                     const std::string& cursor);
OrResponse<Page> fetchUnpaginatedPage(const base::Context& ctx, const PageSource& src, const QueryPlan& plan);

// Pages until the server signals the end or the page limit is reached,
// merged with appendFrames. A failing page (or pages that cannot be merged,
// or a cursor that comes back) ends the query with that page's error
// response. The merged frames carry the last page's response headers.
OrResponse<data::Frames> collectPages(const base::Context& ctx, const PageSource& src, const QueryPlan& plan);

// Merges a page into the accumulated frames (page_merge.cpp). Frames match
// by name and the labels their labelled fields share, fields by name and
// labels (the n-th of equal keys matches the n-th). A page frame without a
// match is added as a new frame; a field a page adds becomes a new column,
// null in the earlier rows; a field a page lacks gets nulls. Types that
// differ widen: numbers of any width into nullable 64-bit floats, a column
// of nulls into the other's type, anything else into nullable text. A frame
// whose columns differ in length is refused with an error, changing nothing.
// Frames without fields (a page that selected nothing) give way to data.
base::Result<data::Frames> appendFrames(data::Frames accumulated, const data::Frames& page);

// The largest row count among the frames (0 when there are none).
int64_t maxRows(const data::Frames& frames);

// The total item count selected from a JSON body by a JSONata expression:
// nothing for an empty or invalid selector, a body that is not JSON, a
// failing or empty evaluation, a negative or non-integral-typed result. A
// number is truncated toward zero; a text is trimmed and read as a decimal
// integer.
std::optional<int64_t> extractTotal(std::string_view body, std::string_view selector,
                                    const base::Context* ctx = nullptr);

// The offset a cursor names: an optional sign and decimal digits.
base::Result<int64_t> parseOffsetCursor(std::string_view cursor);

// The cursor after an offset page that started at `offset` and held `rows`
// items, as pageItemCount counts them ("" when it was the last page).
std::string nextOffsetCursor(const pluginspec::Pagination& p, int64_t offset, int64_t rows,
                             std::optional<int64_t> total);

// The cursor after page `page` (counted from startPage, 1 when absent)
// that held `items` items ("" when it was the last page): the last page is
// an empty or short one, or the one that reaches the total (without a page
// size, full pages of this page's size are assumed before it).
std::string nextPageNumberCursor(const pluginspec::Pagination& p, int64_t page, int64_t items,
                                 std::optional<int64_t> total);

// The URL of the first Link entry whose relation is rel ("next" when
// empty), resolved against the request's URL; "" when there is none.
std::string nextLinkURL(const httpclient::Response* resp, const httpclient::Request* req, std::string_view rel);

}  // namespace pluginclient
