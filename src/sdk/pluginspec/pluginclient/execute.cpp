#include "sdk/pluginspec/pluginclient/execute.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "backend/httpclient/errors.h"
#include "base/answer_budget.h"
#include "base/format.h"
#include "base/strings.h"
#include "experimental/status/classify.h"
#include "framing/formats/convert.h"
#include "framing/jsonframer/framer.h"
#include "json/value.h"
#include "sdk/pluginspec/pluginclient/errors.h"
#include "sdk/pluginspec/pluginclient/framed_cache.h"
#include "sdk/pluginspec/pluginclient/macro_expander.h"
#include "sdk/pluginspec/pluginclient/query_path.h"
#include "sdk/pluginspec/pluginclient/response_headers.h"
#include "sdk/pluginspec/pluginclient/response_cap.h"
#include "sdk/pluginspec/pluginclient/upstream/retry_after.h"

namespace pluginclient {

namespace ps = pluginspec;

// The response carries one frame without fields, whose only purpose is to hold the executed query
// next to the error. A null err gives an empty message, and an absent source leaves ErrorSource at
// its default.
backend::DataResponse errorResponse(const base::Error& err, const std::string& executedQuery,
                                    const std::optional<status::Source>& source, const ClientCustomizations& cz,
                                    const errorhandler::Redactor& redact) {
  auto frame = std::make_shared<data::Frame>();
  auto meta = std::make_shared<data::FrameMeta>();
  meta->ExecutedQueryString = executedQuery;
  frame->Meta = meta;
  backend::DataResponse r(data::Frames{frame});
  // Custom rules see the unredacted text, so their patterns can match it. Redaction follows, so it
  // covers the replacement text too.
  std::string msg = applyCustomErrorMessage(cz.CustomErrorMessages, err ? err.Message() : std::string());
  if (redact) msg = redact(std::move(msg));
  // The (rewritten, redacted) text is what anyone sees; the original error
  // stays the cause only so that its class (a cancellation, say) is known.
  r.Error = base::Error::WithCause(msg, err);
  if (source) r.ErrorSource = source->Raw();
  return r;
}

std::optional<status::Source> errorSourceFromErr(const base::Error& err) {
  if (!err) return std::nullopt;
  for (const base::Error* m : {&ErrMissingQueryParameter(), &ErrMissingOrInvalidQueryType(),
                               &ErrUnableToGetOrRefreshToken(), &ErrInvalidQueryType(),
                               &ErrAuthenticationFailure(), &ErrQueryDefinitionNotFound(), &upstream::ErrRateLimited(),
                               &base::ErrAnswerMemoryExceeded()})
    if (base::Is(err, *m)) return status::SourceDownstream;
  if (status::IsDownstreamHTTPError(err)) return status::SourceDownstream;
  return std::nullopt;
}

// The listed codes point to a request the plugin built badly; any other code blames the service.
// So 405 gives plugin, while 404 and 500 give downstream.
status::Source statusCodeSource(int code) {
  static const std::set<int> kPlugin{405, 406, 412, 413, 414, 416, 417, 426, 431, 501};
  return kPlugin.count(code) ? status::SourcePlugin : status::SourceDownstream;
}

bool IsSuccessStatus(int code) { return code >= 200 && code <= 299; }

std::string withStatusPrefix(const httpclient::Response& resp, std::string message) {
  // "404 page not found" already says it.
  std::string code = std::to_string(resp.StatusCode);
  if (message.size() > code.size() && message.compare(0, code.size(), code) == 0 && message[code.size()] == ' ')
    return message;
  std::string status = resp.Status.empty() ? code : resp.Status;
  return status + ": " + message;
}

// Recognises a cancelled token request by its text alone. Both parts must occur, so a cancelled
// call to another path does not count.
bool isTokenError(std::string_view message) {
  return message.find("/token") != std::string_view::npos &&
         message.find("context canceled") != std::string_view::npos;
}

bool IsHtmlResponse(const httpclient::Response& resp, std::string_view body) {
  if (resp.Headers.Lookup("Content-Type").find("text/html") != std::string_view::npos) return true;
  // The whole body is in memory: an empty view asks to look at it.
  std::string_view text = body.empty() ? std::string_view(resp.Body) : body;
  return text.find("<html") != std::string_view::npos || text.find("<!DOCTYPE html") != std::string_view::npos;
}

// The first matching rule wins, so the order of the rules matters, and its text replaces the whole
// message. An empty Pattern matches every message.
std::string applyCustomErrorMessage(const std::vector<ErrorMessageReplacement>& rules, const std::string& message) {
  for (const auto& r : rules)
    if (message.find(r.Pattern) != std::string::npos) return r.NewMessage;
  return message;
}

data::Frames postProcessFrames(data::Frames frames, std::string_view executedQuery,
                               const std::vector<std::string>& fieldsFilter, bool emptyFields) {
  std::erase(frames, nullptr);
  for (auto& frame : frames) {
    if (!frame->Meta) frame->Meta = std::make_shared<data::FrameMeta>();
    frame->Meta->ExecutedQueryString = executedQuery;
    if (!fieldsFilter.empty()) {
      std::vector<data::FieldPtr> kept;
      for (const auto& field : frame->Fields)
        if (field && std::find(fieldsFilter.begin(), fieldsFilter.end(), field->Name) != fieldsFilter.end())
          kept.push_back(field);
      frame->Fields = std::move(kept);
    }
    if (emptyFields) frame = frame->EmptyCopy();
  }
  return frames;
}

macros::TimeRange MacroTimeRange(const backend::TimeRange& tr) {
  auto instant = [](backend::Time t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    int64_t secs = ns / 1000000000;
    int64_t rem = ns % 1000000000;
    // Division truncates toward zero, but the nanoseconds must not be negative. For -1.5 s, secs
    // is -1 and rem is -500000000; the correction makes them -2 and 500000000, the same instant.
    if (rem < 0) {
      rem += 1000000000;
      --secs;
    }
    return utils::Instant::FromUnix(secs, static_cast<int32_t>(rem));
  };
  return macros::TimeRange{instant(tr.From), instant(tr.To)};
}

std::optional<macros::User> MacroUser(const backend::PluginContext& pc) {
  if (!pc.User) return std::nullopt;
  const auto& u = *pc.User;
  return macros::User{u.Login, u.Name, u.Email};
}

std::optional<macros::User> MacroUser(const backend::QueryDataRequest& req) { return MacroUser(req.PluginContext); }

data::FramePtr nothingSelectedFrame() {
  auto frame = std::make_shared<data::Frame>();
  frame->SetMeta(data::FrameMeta{});
  frame->AppendNotices({data::Notice{data::NoticeSeverity::Info, "the root selector matched nothing", "",
                                     data::InspectType::None}});
  return frame;
}

namespace {

formats::ConvertOptions convertOptions(const ps::QueryParsingOption& po) {
  formats::ConvertOptions o;
  if (!po.delimiter.empty()) o.delimiter = po.delimiter[0];
  o.header = po.header.value_or(true);
  o.comment = po.comment;
  // Overridden columns keep their text; the override types it.
  for (const auto& f : po.fieldOverrides) o.textColumns.insert(f.name);
  o.skipInvalidLines = po.skipInvalidLines;
  o.xmlRowPath = po.xmlRowPath;
  return o;
}

// A service's error body in the query's answer type (a CSV or XML error
// document) is read as its values by the error selector.
void convertErrorBody(httpclient::Response& resp, const ps::Query& def) {
  auto type = formats::ResponseTypeNamed(def.parsingOptions.responseType, resp.Headers.Get("Content-Type"));
  if (!type || *type == formats::ResponseType::Json || resp.Body.empty()) return;
  formats::ConvertOptions o = convertOptions(def.parsingOptions);
  o.xmlRowPath.clear();  // an error document is not made of rows
  auto r = formats::ToJsonText(resp.Body, *type, o);
  if (r.ok()) resp.Body = std::move(r->json);
}

// An answer that is not JSON, as JSON text for the framer; nullopt for a
// JSON answer. The selector is the expanded root selector (NDJSON applies it
// per line, and says so in the result).
base::Result<std::optional<formats::Converted>> convertAnswer(const base::Context& ctx, std::string_view body,
                                                              const FramingInputs& in, const std::string& selector) {
  const ps::QueryParsingOption& po = in.definition->parsingOptions;
  auto type = formats::ResponseTypeNamed(po.responseType, in.contentType);
  if (!type) return base::Errorf("unknown response type %q", po.responseType);
  if (*type == formats::ResponseType::Json) return std::optional<formats::Converted>();
  formats::ConvertOptions o = convertOptions(po);
  o.rootSelector = selector;
  o.context = &ctx;
  auto r = formats::ToJsonText(body, *type, o);
  if (!r.ok()) return r.error();
  return std::optional<formats::Converted>(std::move(r).value());
}

base::Result<data::Frames> frameAnswer(const base::Context& ctx, std::string_view body, const FramingInputs& in) {
  const ps::QueryParsingOption& po = in.definition->parsingOptions;
  data::Frames frames;
  static const std::vector<std::string> kNoFilter;
  // No content (a 204, or an empty body): one frame without rows.
  if (base::TrimASCIISpace(body).empty())
    return postProcessFrames({std::make_shared<data::Frame>()}, in.executedQuery,
                             in.query ? in.query->FieldsFilter : kNoFilter, in.query && in.query->EmptyFields);
  if (!po.framer.empty()) {
    const CustomFramer* framer = nullptr;
    if (in.customizations) {
      auto it = in.customizations->CustomFramers.find(po.framer);
      if (it != in.customizations->CustomFramers.end() && it->second) framer = &it->second;
    }
    if (!framer) return base::Errorf("custom framer definition not found for %s", po.framer);
    auto r = (*framer)(body);
    if (!r.ok()) return r.error();
    frames = std::move(r).value();
  } else {
    macros::TimeRange range = in.query ? in.query->TimeRange : macros::TimeRange{};
    std::optional<macros::User> user = in.request ? MacroUser(*in.request) : std::nullopt;
    base::Result<std::string> selector = macros::ApplyMacros(po.rootSelector, range, user ? &*user : nullptr);
    if (!selector.ok()) return base::Error::New("error while applying macro to the root selector");
    auto converted = convertAnswer(ctx, body, in, *selector);
    if (!converted.ok()) return converted.error();
    if (*converted) body = (*converted)->json;
    jsonframer::FramerOptions opts;
    opts.RootSelector = *converted && (*converted)->rootSelectorApplied ? std::string() : *selector;
    opts.Context = &ctx;
    for (const auto& o : po.fieldOverrides) {
      jsonframer::ColumnSelector c;
      c.Selector = o.name;
      c.Alias = o.alias;
      c.Type = o.format;
      c.TimeFormat = o.timeFormat;
      opts.OverrideColumns.push_back(std::move(c));
    }
    if (po.format == ps::kParsingOptionFormatTimeseries) opts.FrameFormat = "timeseries";
    opts.ColumnOrder.assign(po.columns.begin(), po.columns.end());
    opts.FlattenLevels = po.flatten.all ? gframer::kMaxFlattenLevels
                                        : static_cast<int>(std::min<int64_t>(po.flatten.levels, gframer::kMaxFlattenLevels));
    auto r = jsonframer::ToFrames(body, opts);
    if (r.ok()) {
      frames = std::move(r).value();
    } else if (base::Is(r.error(), jsonframer::ErrNoResults())) {
      // A quiet time range or a filter that matches nothing is no data, not
      // a failure.
      frames = {nothingSelectedFrame()};
    } else {
      return r.error();
    }
    if (*converted && (*converted)->skippedLines > 0)
      for (auto& f : frames)
        if (f)
          f->AppendNotices({data::Notice{data::NoticeSeverity::Warning,
                                         base::Sprintf("lines that are not JSON, skipped: %d",
                                                       (*converted)->skippedLines),
                                         "", data::InspectType::None}});
  }
  return postProcessFrames(std::move(frames), in.executedQuery, in.query ? in.query->FieldsFilter : kNoFilter,
                           in.query && in.query->EmptyFields);
}
}  // namespace

// Framing runs inside the answer's memory budget and stops with the call
// (answer_budget.h); a stopped answer reports why, not what broke first.
base::Result<data::Frames> framesFromResponse(const base::Context& ctx, std::string_view body, const FramingInputs& in) {
  base::AnswerScope scope(&ctx, static_cast<int64_t>(body.size()));
  // The budget's error, or the call's end; a failure the framing reported
  // for that end (a selector's "evaluation stopped") is kept as it is.
  auto stopped = [&](const base::Error& failure) -> base::Error {
    base::Error why = scope.Stopped();
    if (!why) return why;
    if (base::Is(why, base::ErrAnswerMemoryExceeded()))
      return base::Errorf("error parsing query (%s) response. error: %s", in.query ? in.query->QueryType : "",
                          why.Message())
          .WithMarker(base::ErrAnswerMemoryExceeded());
    return failure ? failure.WithMarker(base::ErrCanceled()) : why;
  };
  if (base::Error why = stopped({})) return why;
  try {
    auto frames = frameAnswer(ctx, body, in);
    if (base::Error why = stopped(frames.ok() ? base::Error() : frames.error())) return why;
    return frames;
  } catch (const std::bad_alloc&) {
    if (base::Error why = stopped({})) return why;
    throw;
  }
}

// ---- the query path: execution ----

namespace {

// Sends the fetch and classifies the exchange: a successful answer to
// frame, or the error response with its source.

OrResponse<fetchResult> executeRequest(const base::Context& ctx, const QueryCall& call, const FetchFunc& fetch,
                                       const std::string& queryType, const ps::Query& def) {
  const ClientCustomizations& cz = call.customizations;
  const RequestSender& sender = call.service.Sender();
  FetchOutcome out = fetch(ctx);
  const httpclient::Request* sent = out.request ? &*out.request : nullptr;
  auto redact = [&sender, sent](std::string s) { return sender.Redact(std::move(s), sent); };
  // A password written in the server URL and keys in its query string are
  // not part of what is shown.
  std::string executed = !out.request           ? std::string()
                         : !out.shownURL.empty() ? std::move(out.shownURL)
                                                 : httpclient::ShownURL(*out.request);
  if (out.err) {
    if (base::Is(out.err, httpclient::ErrBodyLimitExceeded()))
      return errorResponse(base::Errorf("error parsing query (%s) response. error: %s", queryType, out.err.Message()),
                           executed, status::SourceDownstream, cz, redact);
    // The text is the inner error's text; the inner error stays the cause so
    // that a call the host cancelled is still recognised as cancelled.
    auto msg = base::Error::WithCause(base::Sprintf("error executing query %s. error: %s", queryType, out.err.Message()),
                                      out.err);
    auto source = isTokenError(out.err.Message())
                      ? errorSourceFromErr(base::Error::Join({ErrUnableToGetOrRefreshToken(), out.err}))
                      : errorSourceFromErr(out.err);
    return errorResponse(msg, executed, source, cz, redact);
  }
  if (!out.response)
    return errorResponse(base::Errorf("nil response received for query %s", queryType), executed, std::nullopt, cz,
                         redact);
  httpclient::Response& resp = *out.response;
  const ps::ErrorHandler* handler = def.errorHandler ? &*def.errorHandler
                                    : call.service.Definition().serviceSpec.errorHandler
                                        ? &*call.service.Definition().serviceSpec.errorHandler
                                                               : nullptr;
  if (IsSuccessStatus(resp.StatusCode)) {
    if (IsHtmlResponse(resp, resp.Body))
      return errorResponse(
          base::Errorf("html detected in response for query %s with status %s from server", queryType, resp.Status),
          executed, status::SourceDownstream, cz, redact);
    // Some services answer 2xx and say inside the body that it failed.
    if (handler && !handler->bodyErrorSelector.empty()) {
      auto bodyError = errorhandler::ExtractBodyError(ctx, resp.Body, handler->bodyErrorSelector);
      if (!bodyError.ok())
        return errorResponse(base::Errorf("error evaluating the body error selector of query %s: %s", queryType,
                                          bodyError.error().Message()),
                             executed, status::SourcePlugin, cz, redact);
      if (!bodyError->empty())
        return errorResponse(base::Error::New(*bodyError), executed, status::SourceDownstream, cz, redact);
    }
    fetchResult fr;
    fr.body = std::move(resp.Body);
    resp.Body.clear();
    fr.response = std::move(resp);
    fr.request = std::move(*out.request);
    fr.urlString = executed;
    fr.cacheAge = out.cacheAge;
    return fr;
  }
  status::Source source = statusCodeSource(resp.StatusCode);
  // The host sees the service's own status, not a generic failure.
  auto withStatus = [&resp](backend::DataResponse r) {
    r.Status = resp.StatusCode;
    return r;
  };
  if (IsHtmlResponse(resp, resp.Body))
    return withStatus(errorResponse(
        base::Errorf("html detected in response for query %s with status %s from server", queryType, resp.Status),
        executed, status::SourceDownstream, cz, redact));
  if (handler && !handler->errorSelector.empty() && handler->errorFormat != "text") convertErrorBody(resp, def);
  auto extracted = errorhandler::ExtractErrorFromHttpResponse(ctx, &resp, handler, redact);
  std::string found = extracted.ok() ? *extracted : std::string();
  // A selector that finds nothing still leaves the usual places.
  if (found.empty() && handler && !handler->errorSelector.empty()) found = errorhandler::CommonErrorMessage(resp.Body);
  std::string message = found.empty()
                            ? base::Sprintf("error for query %s with status %s from server", queryType, resp.Status)
                            : withStatusPrefix(resp, std::move(found));
  // An answer that says when to come back says so in its error too.
  if (upstream::IsRetryAfterStatus(resp.StatusCode))
    if (auto delay = upstream::ParseRetryAfter(resp.Headers.Get("Retry-After"), std::chrono::system_clock::now()))
      message += " (" + upstream::RetryAfterNote(*delay) + ")";
  base::Error err = base::Error::New(std::move(message));
  return withStatus(errorResponse(err, executed, source, cz, redact));
}

// Frames of an answer from the response cache say how old it is: their
// metadata's custom object gets {"cache": {"ageSeconds": <age>}}. Frames
// without metadata (the empty copies of a fields-only query) stay without;
// a custom value that is not an object is left alone.
void markCachedFrames(data::Frames& frames, std::chrono::milliseconds age) {
  for (auto& f : frames) {
    if (!f || !f->Meta) continue;
    json::Value& custom = f->Meta->Custom;
    if (custom.isNull()) custom = json::Value::MakeObject();
    if (!custom.isObject()) continue;
    json::Object cache;
    cache.set("ageSeconds", static_cast<double>(age.count()) / 1000.0);
    custom.mutableObject().set("cache", json::Value(std::move(cache)));
  }
}

}  // namespace

OrResponse<FramedFetch> fetchAndFrame(const base::Context& ctx, const QueryCall& call, const QueryPlan& plan,
                                      const FetchFunc& fetch) {
  auto r = executeRequest(ctx, call, fetch, plan.query.QueryType, *plan.queryDefinition);
  if (auto* resp = std::get_if<backend::DataResponse>(&r)) return std::move(*resp);
  fetchResult fr = std::move(std::get<fetchResult>(r));
  const ClientCustomizations& cz = call.customizations;
  const RequestSender& sender = call.service.Sender();
  FramingInputs in{fr.urlString, plan.queryDefinition, &call.request, &plan.query, &cz,
                   fr.response.Headers.Lookup("Content-Type")};
  auto frames = framesFromResponse(ctx, fr.body, in);
  if (!frames.ok())
    return errorResponse(frames.error(), fr.urlString, errorSourceFromErr(frames.error()), cz,
                         [&sender, &fr](std::string s) { return sender.Redact(std::move(s), &fr.request); });
  sender.RedactFrames(*frames, &fr.request);
  if (fr.cacheAge) markCachedFrames(*frames, *fr.cacheAge);
  json::Value headers = selectResponseHeaders(*plan.queryDefinition, fr.response.Headers,
                                              [&sender](std::string s) { return sender.Redact(std::move(s)); });
  if (!headers.isNull()) setResponseHeaders(*frames, headers);
  return std::make_pair(std::move(fr), std::move(frames).value());
}

backend::DataResponse fetchSingle(const base::Context& ctx, const QueryCall& call, const QueryPlan& plan) {
  auto answered = [](data::Frames frames) {
    backend::DataResponse out(std::move(frames));
    out.Status = 200;
    return out;
  };
  // Framed answers of the response cache: a hit takes copies of the frames
  // a framing of the cached answer gave before, and says how old it is.
  FramedCache& framed = FramedCache::Process();
  const auto& upstreamLayer = call.service.Sender().SharedTransport().upstream;
  const bool caches = upstreamLayer && upstreamLayer->policy().cacheTTL.count() > 0 && framed.MaxBytes() > 0;
  const std::optional<std::string> framingKey = caches ? FramingKey(call, plan) : std::optional<std::string>();
  std::optional<FramedCache::Hit> hit;
  std::optional<upstream::Upstream::AboveCache> above;
  if (framingKey)
    above = [&](const std::string& cacheKey, FramedCache::Clock::time_point at) {
      hit = framed.Get(cacheKey + *framingKey, at, FramedCache::Clock::now());
      return hit.has_value();
    };
  const RequestSender& sender = call.service.Sender();
  FetchOutcome first = sender.Fetch(ctx, plan.method, plan.urlPath, plan.bodyBytes, plan.headers, plan.urlParams,
                                    plan.query, upstream::CacheUse::Allowed, above ? &*above : nullptr);
  if (first.answeredAbove && hit && first.cacheAge) {
    CountResponseBytes(ctx, hit->bodyBytes);
    data::Frames frames = FramesForHit(*hit->frames);
    markCachedFrames(frames, *first.cacheAge);
    return answered(std::move(frames));
  }
  const std::string keep = framingKey && first.cachedAt && !first.cacheKey.empty() ? first.cacheKey + *framingKey : "";
  const auto cachedAt = first.cachedAt;
  const auto cacheAge = first.cacheAge;
  // Framed without the age, which is the hit's own.
  first.cacheAge.reset();
  auto r = fetchAndFrame(ctx, call, plan, [&first](const base::Context&) { return std::move(first); });
  if (auto* resp = std::get_if<backend::DataResponse>(&r)) return std::move(*resp);
  auto& [fr, frames] = std::get<FramedFetch>(r);
  data::Frames kept = std::move(frames);
  std::erase(kept, nullptr);
  if (!keep.empty())
    framed.Put(keep, *cachedAt, *cachedAt + upstreamLayer->policy().cacheTTL, kept,
               static_cast<int64_t>(fr.body.size()));
  if (cacheAge) markCachedFrames(kept, *cacheAge);
  return answered(std::move(kept));
}

}  // namespace pluginclient
