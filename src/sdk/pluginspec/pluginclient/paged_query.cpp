// The paging of a query bound to a service client: the page source over
// the service's sender and the query path, the pages of a whole query, and
// one page at a time for the options route.
#include "experimental/status/source.h"
#include "sdk/pluginspec/pluginclient/execute.h"
#include "sdk/pluginspec/pluginclient/pagination.h"
#include "sdk/pluginspec/pluginclient/query_path.h"
#include "sdk/pluginspec/pluginclient/response_headers.h"

namespace pluginclient {

namespace {

// Binds the paging callbacks to one call and its plan. They hold references to both, not copies,
// so the source must not be used after either is gone; the callers here build it as a temporary
// inside the paging call itself. The fetch callbacks differ only in what they replace: the URL
// values, the values and the body, or the whole URL.
PageSource pageSource(const QueryCall& call, const QueryPlan& plan) {
  const RequestSender& sender = call.service.Sender();
  PageSource src;
  src.fetchPath = [&sender, &plan](const base::Context& ctx, const UrlValues& values) {
    return sender.Fetch(ctx, plan.method, plan.urlPath, plan.bodyBytes, plan.headers, values, plan.query,
                        upstream::CacheUse::Allowed);
  };
  src.fetchPathBody = [&sender, &plan](const base::Context& ctx, const UrlValues& values, const std::string& body) {
    return sender.Fetch(ctx, plan.method, plan.urlPath, body, plan.headers, values, plan.query,
                        upstream::CacheUse::Allowed);
  };
  src.fetchURL = [&sender, &plan](const base::Context& ctx, const std::string& url) {
    return sender.FetchURL(ctx, plan.method, url, plan.bodyBytes, plan.headers, plan.query,
                           upstream::CacheUse::Allowed);
  };
  src.fetchAndFrame = [&call, &plan](const base::Context& ctx, const FetchFunc& fetch) {
    return fetchAndFrame(ctx, call, plan, fetch);
  };
  src.responseHeaders = [&sender, &plan](const httpclient::Header& headers) {
    return selectResponseHeaders(*plan.queryDefinition, headers,
                                 [&sender](std::string s) { return sender.Redact(std::move(s)); });
  };
  src.sameHost = [&base = call.service.Definition().baseUrl](const std::string& url) { return sameHost(base, url); };
  src.errorResponse = [&call, &sender](const base::Error& err, const std::string& executed,
                                       const std::string& source) {
    // An empty source text means that no source is known, so it stays unset and is not turned into
    // a source with an empty name.
    std::optional<status::Source> s;
    if (!source.empty()) s = status::Source(source);
    return errorResponse(err, executed, s, call.customizations,
                         [&sender](std::string t) { return sender.Redact(std::move(t)); });
  };
  return src;
}

// Wraps the frames as a successful answer. Null entries are dropped first, so the response holds
// real frames only.
backend::DataResponse framesResponse(const data::Frames& frames) {
  data::Frames kept;
  for (const auto& f : frames)
    if (f) kept.push_back(f);
  backend::DataResponse out(std::move(kept));
  out.Status = 200;
  return out;
}

}  // namespace

backend::DataResponse collectPagesResponse(const base::Context& ctx, const QueryCall& call, const QueryPlan& plan) {
  auto r = collectPages(ctx, pageSource(call, plan), plan);
  // An error response passes through as it is; only frames get the status 200.
  if (auto* resp = std::get_if<backend::DataResponse>(&r)) return std::move(*resp);
  return framesResponse(std::get<data::Frames>(r));
}

// Fetches the one page that the cursor names and returns it with the cursor of the page after.
// That second value is empty on the last page, on any failure, and for a definition without
// pagination, where the given cursor is ignored.
std::pair<backend::DataResponse, std::string> QueryPage(const base::Context& ctx, const QueryCall& call,
                                                        const Query& q, const std::string& cursor) {
  auto prepared = prepareQuery(ctx, call, q);
  if (auto* resp = std::get_if<backend::DataResponse>(&prepared)) return {std::move(*resp), std::string()};
  // The plan lives inside prepared, and the page source refers to it, so prepared has to stay in
  // place until the page is fetched.
  const QueryPlan& plan = std::get<QueryPlan>(prepared);
  if (!plan.queryDefinition->pagination) return {fetchSingle(ctx, call, plan), std::string()};
  auto r = fetchPage(ctx, pageSource(call, plan), plan, cursor);
  if (auto* resp = std::get_if<backend::DataResponse>(&r)) return {std::move(*resp), std::string()};
  Page& pg = std::get<Page>(r);
  return {framesResponse(pg.frames), std::move(pg.nextCursor)};
}

}  // namespace pluginclient
