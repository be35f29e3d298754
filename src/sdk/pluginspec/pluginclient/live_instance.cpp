// The instance's live queries: channels on first answers, and the stream
// operations that serve them.
#include <algorithm>
#include <string_view>

#include "sdk/pluginspec/pluginclient/instance.h"
#include "sdk/pluginspec/pluginclient/live/live_query.h"

namespace pluginclient {

namespace {

// Whether the query JSON may ask for live (member names match in any case):
// most queries do not, and are not decoded a second time.
bool mentionsLive(std::string_view json) {
  // OR with 0x20 folds ASCII capitals, so "Live" and "LIVE" match too. A hit may come from
  // ordinary text, as "delivery" contains "live", so it is only a hint: markLive still decodes the
  // query and reads its Live flag.
  constexpr std::string_view kWord = "live";
  for (size_t i = 0; i + kWord.size() <= json.size(); ++i) {
    size_t k = 0;
    while (k < kWord.size() && (json[i + k] | 0x20) == kWord[k]) ++k;
    if (k == kWord.size()) return true;
  }
  return false;
}

}  // namespace

// Pairs each query with its answer by RefID and, when the query can be polled, issues a key and
// writes the channel into the answer's frames. A query that fails a condition is skipped with its
// answer untouched, so a live problem never turns a good answer into an error.
void Instance::markLive(const backend::QueryDataRequest& req, backend::QueryDataResponse& resp) const {
  const auto& ds = req.PluginContext.DataSourceInstanceSettings;
  if (!ds) return;
  for (const auto& dq : req.Queries) {
    auto answer = resp.Responses.find(dq.RefID);
    if (answer == resp.Responses.end() || answer->second.Error || !mentionsLive(dq.JSON)) continue;
    auto q = DecodeQuery(dq.JSON);
    if (!q.ok() || !q->Live) continue;
    std::string serviceId = q->ServiceId;
    // A query that names no service falls back to the first one in the spec; the resolved id, not
    // the empty one, is what the live query records.
    if (serviceId.empty() && client_->Spec && !client_->Spec->services.empty())
      serviceId = client_->Spec->services.front();
    auto service = client_->Services.find(serviceId);
    if (service == client_->Services.end() || !service->second) continue;
    const ServiceDefinition& definition = service->second->Definition();
    const auto& ids = definition.queryIds;
    auto def = definition.queryDefs.find(q->QueryType);
    // The query type must have a definition and also be listed in queryIds; a definition alone is
    // not enough.
    if (def == definition.queryDefs.end() || std::find(ids.begin(), ids.end(), q->QueryType) == ids.end()) continue;
    auto polling = live::LivePolling(*q, def->second);
    if (!polling) continue;
    live::LiveQuery lq;
    lq.query = dq;
    lq.headers = req.Headers;
    lq.serviceId = serviceId;
    lq.queryId = q->QueryType;
    lq.interval = polling->interval;
    lq.mode = polling->mode;
    // The window's length and its end are kept apart from the query: together they tell how wide a
    // range was asked for and up to when this first answer already covers it.
    lq.rangeLength = dq.TimeRange.Duration();
    lq.answeredUntil = dq.TimeRange.To;
    // The key is computed from lq, so this has to come before lq is moved into the registry.
    const std::string key = live::ChannelKey(*q, lq, req.PluginContext, live::DependsOnUser(def->second, *q));
    // Issued before the channel is written to the frames, so no answer carries a channel whose key
    // was not registered first.
    hub_->Keys().Issue(key, std::move(lq));
    const std::string channel = live::ChannelPath(ds->UID, key);
    for (auto& frame : answer->second.Frames) {
      if (!frame) continue;
      // Frames may share their metadata; the channel goes on a copy.
      auto meta = frame->Meta ? std::make_shared<data::FrameMeta>(*frame->Meta) : std::make_shared<data::FrameMeta>();
      meta->Channel = channel;
      frame->Meta = std::move(meta);
    }
  }
}

base::Result<backend::SubscribeStreamResponse> Instance::SubscribeStream(const base::Context&,
                                                                         backend::SubscribeStreamRequest* req) {
  if (!req) return base::Error::New("req cannot be nil");
  return hub_->Subscribe(*req);
}

base::Result<backend::PublishStreamResponse> Instance::PublishStream(const base::Context&,
                                                                     backend::PublishStreamRequest* req) {
  if (!req) return base::Error::New("req cannot be nil");
  backend::PublishStreamResponse resp;
  // Every publish is refused, and the refusal travels as a status in a successful result, not as
  // an error.
  resp.Status = backend::PublishStreamStatus::PERMISSION_DENIED;
  return resp;
}

base::Error Instance::RunStream(const base::Context& ctx, backend::RunStreamRequest* req,
                                backend::StreamSender* sender) {
  if (!req) return base::Error::New("req cannot be nil");
  if (!sender) return base::Error::New("sender cannot be nil");
  // Captures client_ by value instead of this, so the poll function does not reach back into the
  // Instance.
  auto makePoll = [client = client_](const backend::RunStreamRequest& run,
                                     const live::LiveQuery& lq) -> live::PollFunc {
    backend::QueryDataRequest template_;
    template_.PluginContext = run.PluginContext;
    template_.Headers = lq.headers;
    template_.Format = backend::DataFrameFormat::JSON;
    template_.Queries.push_back(lq.query);
    return [client, template_ = std::move(template_)](const base::Context& pollCtx, const backend::TimeRange& range) {
      // The captured request is const inside this lambda, so each poll works on its own copy and
      // the range set for one poll does not leak into the next.
      backend::QueryDataRequest poll = template_;
      poll.Queries.back().TimeRange = range;
      auto resp = client->QueryData(pollCtx, poll);
      backend::DataResponse out;
      // A failed call becomes the Error of a normal DataResponse, since a poll function has no
      // other way to report it.
      if (!resp.ok()) {
        out.Error = resp.error();
        return out;
      }
      auto it = (*resp)->Responses.find(poll.Queries.back().RefID);
      if (it == (*resp)->Responses.end()) {
        out.Error = base::Error::New("the live query gave no answer");
        return out;
      }
      return std::move(it->second);
    };
  };
  return hub_->Run(ctx, *req, *sender, makePoll);
}

void Instance::Dispose() { hub_->StopAll("data source removed"); }

}  // namespace pluginclient
