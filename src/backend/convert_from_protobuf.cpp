#include "backend/convert_from_protobuf.h"

namespace backend {

Time TimeFromEpochMS(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }
int64_t EpochMS(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

namespace convert {

namespace {

template <class M>
StringMap stringMap(const M& m) {
  return StringMap(m.begin(), m.end());
}

}  // namespace

User FromProto(const pluginv2::User& u) { return User{u.login(), u.name(), u.email(), u.role()}; }

AppInstanceSettings FromProto(const pluginv2::AppInstanceSettings& s) {
  AppInstanceSettings out;
  out.JSONData = s.jsondata();
  out.DecryptedSecureJSONData = std::make_shared<SecureJSONData>(stringMap(s.decryptedsecurejsondata()));
  out.Updated = TimeFromEpochMS(s.lastupdatedms());
  out.APIVersion = s.apiversion();
  return out;
}

DataSourceInstanceSettings FromProto(const pluginv2::DataSourceInstanceSettings& s, const std::string& pluginID) {
  DataSourceInstanceSettings out;
  out.ID = s.id();
  out.UID = s.uid();
  out.Type = pluginID;
  out.Name = s.name();
  out.URL = s.url();
  out.User = s.user();
  out.Database = s.database();
  out.BasicAuthEnabled = s.basicauthenabled();
  out.BasicAuthUser = s.basicauthuser();
  out.JSONData = s.jsondata();
  out.DecryptedSecureJSONData = stringMap(s.decryptedsecurejsondata());
  out.Updated = TimeFromEpochMS(s.lastupdatedms());
  out.APIVersion = s.apiversion();
  return out;
}

PluginContext FromProto(const pluginv2::PluginContext& pc) {
  PluginContext out;
  out.OrgID = pc.orgid();
  out.PluginID = pc.pluginid();
  out.PluginVersion = pc.pluginversion();
  if (pc.has_user()) out.User = std::make_shared<User>(FromProto(pc.user()));
  if (pc.has_appinstancesettings())
    out.AppInstanceSettings = std::make_shared<AppInstanceSettings>(FromProto(pc.appinstancesettings()));
  if (pc.has_datasourceinstancesettings())
    out.DataSourceInstanceSettings =
        std::make_shared<DataSourceInstanceSettings>(FromProto(pc.datasourceinstancesettings(), pc.pluginid()));
  out.VantoraConfig = std::make_shared<config::VantoraCfg>(
      config::ConfigMap(pc.vantoraconfig().begin(), pc.vantoraconfig().end()));
  if (!pc.useragent().empty()) {
    // The host sends the same text with every call: each thread keeps the
    // last one it parsed (a user agent is never changed once made).
    thread_local std::string lastText;
    thread_local std::shared_ptr<const useragent::UserAgent> lastParsed;
    if (lastParsed && pc.useragent() == lastText) {
      out.UserAgent = lastParsed;
    } else {
      auto ua = useragent::Parse(pc.useragent());
      if (ua.ok()) out.UserAgent = std::make_shared<useragent::UserAgent>(std::move(ua).value());
      lastText = pc.useragent();
      lastParsed = out.UserAgent;
    }
  }
  out.APIVersion = pc.apiversion();
  out.Namespace = pc.namespace_();
  return out;
}

TimeRange FromProto(const pluginv2::TimeRange& tr) {
  return TimeRange{TimeFromEpochMS(tr.fromepochms()), TimeFromEpochMS(tr.toepochms())};
}

DataQuery FromProto(const pluginv2::DataQuery& q) {
  DataQuery out;
  out.RefID = q.refid();
  out.QueryType = q.querytype();
  out.MaxDataPoints = q.maxdatapoints();
  out.Interval = std::chrono::milliseconds(q.intervalms());
  out.TimeRange = FromProto(q.timerange());
  out.JSON = q.json();
  return out;
}

namespace {
template <class Out, class In>
Out queryRequest(const In& r) {
  Out out;
  out.PluginContext = FromProto(r.plugincontext());
  out.Headers = stringMap(r.headers());
  out.Queries.reserve(r.queries_size());
  for (const auto& q : r.queries()) out.Queries.push_back(FromProto(q));
  out.Format = static_cast<DataFrameFormat>(r.format());
  return out;
}

template <class Out, class In>
Out streamRequest(const In& r) {
  Out out;
  out.PluginContext = FromProto(r.plugincontext());
  out.Path = r.path();
  out.Data = r.data();
  out.Headers = stringMap(r.headers());
  return out;
}
}  // namespace

QueryDataRequest FromProto(const pluginv2::QueryDataRequest& r) { return queryRequest<QueryDataRequest>(r); }
QueryChunkedDataRequest FromProto(const pluginv2::QueryChunkedDataRequest& r) {
  return queryRequest<QueryChunkedDataRequest>(r);
}

CallResourceRequest FromProto(const pluginv2::CallResourceRequest& r) {
  CallResourceRequest out;
  out.PluginContext = FromProto(r.plugincontext());
  out.Path = r.path();
  out.Method = r.method();
  out.URL = r.url();
  for (const auto& [k, list] : r.headers()) out.Headers[k] = std::vector<std::string>(list.values().begin(), list.values().end());
  out.Body = r.body();
  return out;
}

CheckHealthRequest FromProto(const pluginv2::CheckHealthRequest& r) {
  CheckHealthRequest out;
  out.PluginContext = FromProto(r.plugincontext());
  out.Headers = stringMap(r.headers());
  return out;
}

CollectMetricsRequest FromProto(const pluginv2::CollectMetricsRequest& r) {
  return CollectMetricsRequest{FromProto(r.plugincontext())};
}

SubscribeStreamRequest FromProto(const pluginv2::SubscribeStreamRequest& r) {
  return streamRequest<SubscribeStreamRequest>(r);
}
PublishStreamRequest FromProto(const pluginv2::PublishStreamRequest& r) { return streamRequest<PublishStreamRequest>(r); }
RunStreamRequest FromProto(const pluginv2::RunStreamRequest& r) { return streamRequest<RunStreamRequest>(r); }

AdmissionRequest FromProto(const pluginv2::AdmissionRequest& r) {
  AdmissionRequest out;
  out.PluginContext = FromProto(r.plugincontext());
  out.Operation = static_cast<AdmissionRequestOperation>(r.operation());
  out.Kind = GroupVersionKind{r.kind().group(), r.kind().version(), r.kind().kind()};
  out.ObjectBytes = r.object_bytes();
  out.OldObjectBytes = r.old_object_bytes();
  return out;
}

ConversionRequest FromProto(const pluginv2::ConversionRequest& r) {
  ConversionRequest out;
  out.PluginContext = FromProto(r.plugincontext());
  out.UID = r.uid();
  out.TargetVersion = GroupVersion{r.target_version().group(), r.target_version().version()};
  for (const auto& o : r.objects()) out.Objects.push_back(RawObject{o.raw(), o.content_type()});
  return out;
}

}  // namespace convert
}  // namespace backend
