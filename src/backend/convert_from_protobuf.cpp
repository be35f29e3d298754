/*
 * Turns the messages of a call into the plugin's own request types, one FromProto overload per
 * message. The data query path runs through templates whose message type is either const or not: a
 * const message has its strings copied, one the caller gives up has them moved out, and both share
 * one body. A request converts its plugin context first, then its headers and queries. Within the
 * context, the last host configuration and the last parsed user agent sit in thread-local
 * variables, so a repeated value costs a comparison instead of a rebuild and needs no lock.
 */
#include "backend/convert_from_protobuf.h"

#include "backend/settings_reuse.h"

namespace backend {

Time TimeFromEpochMS(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }
// A part below a millisecond is cut off toward zero: 1.9 ms after the epoch gives 1, 1.9 ms before
// it gives -1.
int64_t EpochMS(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

namespace convert {

namespace {

template <class M>
StringMap stringMap(const M& m) {
  return StringMap(m.begin(), m.end());
}

// A string field of a message that stays is copied; one of a message given
// up (M not const) is moved out, as are the values of its maps.
template <class M>
std::string text(M& msg, const std::string& (std::remove_const_t<M>::*get)() const,
                 std::string* (std::remove_const_t<M>::*take)()) {
  const std::string& value = (msg.*get)();
  // An unset field is the shared default: asking for it mutable would make one.
  if constexpr (std::is_const_v<M>) {
    // The value still belongs to the message here, so the return makes the copy.
    return value;
  } else {
    // Testing for empty first keeps the mutable accessor away from unset fields. After the move
    // the field's content is unspecified, so each field may be read this way only once.
    return value.empty() ? std::string() : std::move(*(msg.*take)());
  }
}
#define PLUMA_TEXT(msg, Type, field) text(msg, &Type::field, &Type::mutable_##field)

// MapOwner is the message that holds the map; its constness decides between copy and move, so
// callers name it explicitly.
template <class MapOwner, class Map>
StringMap stringMapOf(Map& m) {
  if constexpr (std::is_const_v<MapOwner>) {
    return stringMap(m);
  } else {
    StringMap out;
    // Keys of a protobuf map are const and have to be copied; only the values can be moved. The
    // end position is just a hint: protobuf maps have no defined order, and a wrong hint costs
    // time but still places the entry correctly.
    for (auto& [k, v] : m) out.emplace_hint(out.end(), k, std::move(v));
    return out;
  }
}

template <class M>
User userFrom(M& u) {
  using T = pluginv2::User;
  return User{PLUMA_TEXT(u, T, login), PLUMA_TEXT(u, T, name), PLUMA_TEXT(u, T, email), PLUMA_TEXT(u, T, role)};
}

// Type has no source in the settings message itself; it is filled with the plugin id the caller
// passes. That string must therefore still be intact when this runs.
template <class M>
DataSourceInstanceSettings dataSourceSettingsFrom(M& s, const std::string& pluginID) {
  using T = pluginv2::DataSourceInstanceSettings;
  DataSourceInstanceSettings out;
  out.ID = s.id();
  out.UID = PLUMA_TEXT(s, T, uid);
  out.Type = pluginID;
  out.Name = PLUMA_TEXT(s, T, name);
  out.URL = PLUMA_TEXT(s, T, url);
  out.User = PLUMA_TEXT(s, T, user);
  out.Database = PLUMA_TEXT(s, T, database);
  out.BasicAuthEnabled = s.basicauthenabled();
  out.BasicAuthUser = PLUMA_TEXT(s, T, basicauthuser);
  out.JSONData = PLUMA_TEXT(s, T, jsondata);
  if constexpr (std::is_const_v<M>) {
    out.DecryptedSecureJSONData = stringMap(s.decryptedsecurejsondata());
  } else {
    out.DecryptedSecureJSONData = stringMapOf<M>(*s.mutable_decryptedsecurejsondata());
  }
  out.Updated = TimeFromEpochMS(s.lastupdatedms());
  out.APIVersion = PLUMA_TEXT(s, T, apiversion);
  return out;
}

// The host sends the same configuration with every call: each thread keeps
// the last one it made and hands it out again while the entries are equal
// (a configuration is never changed once made).
std::shared_ptr<const config::VantoraCfg> vantoraConfigFrom(const google::protobuf::Map<std::string, std::string>& m) {
  if (m.empty()) return EmptyVantoraConfig();
  thread_local std::shared_ptr<const config::VantoraCfg> last;
  // Equal sizes plus every entry of m being found with the same value proves both maps equal, so
  // no second pass over the kept entries is needed. With a different size, such as 3 kept against
  // 4 received, the comparison is skipped and a new configuration is made.
  if (last && last->Config().size() == m.size()) {
    const auto& have = last->Config();
    bool same = true;
    for (const auto& [k, v] : m) {
      auto it = have.find(k);
      if (it == have.end() || it->second != v) {
        same = false;
        break;
      }
    }
    if (same) return last;
  }
  // Replacing the pointer does not disturb requests that still hold the previous configuration,
  // since they share ownership of it.
  last = std::make_shared<config::VantoraCfg>(config::ConfigMap(m.begin(), m.end()));
  return last;
}

// Converts the context in an order that matters when M is not const, because fields are emptied as
// they are taken.
template <class M>
PluginContext pluginContextFrom(M& pc) {
  using T = pluginv2::PluginContext;
  PluginContext out;
  out.OrgID = pc.orgid();
  if (pc.has_user()) {
    // The builder may move the strings out of the user message, so nothing below may read the user
    // from pc again.
    out.User = ReuseUser(pc.user(), [&] {
      if constexpr (std::is_const_v<M>) {
        return userFrom(pc.user());
      } else {
        return userFrom(*pc.mutable_user());
      }
    });
  }
  // These settings go through the const overload, so they are copied even when the rest of the
  // message is given up.
  if (pc.has_appinstancesettings())
    out.AppInstanceSettings = std::make_shared<AppInstanceSettings>(FromProto(pc.appinstancesettings()));
  if (pc.has_datasourceinstancesettings()) {
    // The plugin id is read both as an argument and inside the builder, so this has to come before
    // PluginID is moved out below; otherwise Type could end up empty.
    out.DataSourceInstanceSettings = ReuseDataSourceSettings(pc.datasourceinstancesettings(), pc.pluginid(), [&] {
      if constexpr (std::is_const_v<M>) {
        return dataSourceSettingsFrom(pc.datasourceinstancesettings(), pc.pluginid());
      } else {
        return dataSourceSettingsFrom(*pc.mutable_datasourceinstancesettings(), pc.pluginid());
      }
    });
  }
  out.PluginID = PLUMA_TEXT(pc, T, pluginid);
  out.PluginVersion = PLUMA_TEXT(pc, T, pluginversion);
  out.VantoraConfig = vantoraConfigFrom(pc.vantoraconfig());
  if (!pc.useragent().empty()) {
    // The host sends the same text with every call: each thread keeps the
    // last one it parsed (a user agent is never changed once made).
    thread_local std::string lastText;
    thread_local std::shared_ptr<const useragent::UserAgent> lastParsed;
    // A null lastParsed means that nothing was parsed yet or that the last text did not parse, so
    // it can't count as a hit.
    if (lastParsed && pc.useragent() == lastText) {
      out.UserAgent = lastParsed;
    } else {
      auto ua = useragent::Parse(pc.useragent());
      // A user agent that does not parse is no error for the request: the field is left unset. The
      // same text is then parsed again on the next call, because lastParsed becomes null.
      if (ua.ok()) out.UserAgent = std::make_shared<useragent::UserAgent>(std::move(ua).value());
      lastText = pc.useragent();
      lastParsed = out.UserAgent;
    }
  }
  out.APIVersion = PLUMA_TEXT(pc, T, apiversion);
  // The accessor ends in an underscore because namespace is a C++ keyword, and protobuf renames
  // such fields.
  out.Namespace = PLUMA_TEXT(pc, T, namespace_);
  return out;
}

template <class M>
DataQuery dataQueryFrom(M& q) {
  using T = pluginv2::DataQuery;
  DataQuery out;
  out.RefID = PLUMA_TEXT(q, T, refid);
  out.QueryType = PLUMA_TEXT(q, T, querytype);
  out.MaxDataPoints = q.maxdatapoints();
  // Widens milliseconds to the nanoseconds of the field: 15000 ms becomes 15000000000 ns.
  out.Interval = std::chrono::milliseconds(q.intervalms());
  out.TimeRange = FromProto(q.timerange());
  out.JSON = PLUMA_TEXT(q, T, json);
  return out;
}

#undef PLUMA_TEXT

}  // namespace

User FromProto(const pluginv2::User& u) { return userFrom(u); }

AppInstanceSettings FromProto(const pluginv2::AppInstanceSettings& s) {
  AppInstanceSettings out;
  out.JSONData = s.jsondata();
  out.DecryptedSecureJSONData = std::make_shared<SecureJSONData>(stringMap(s.decryptedsecurejsondata()));
  out.Updated = TimeFromEpochMS(s.lastupdatedms());
  out.APIVersion = s.apiversion();
  return out;
}

DataSourceInstanceSettings FromProto(const pluginv2::DataSourceInstanceSettings& s, const std::string& pluginID) {
  return dataSourceSettingsFrom(s, pluginID);
}

PluginContext FromProto(const pluginv2::PluginContext& pc) { return pluginContextFrom(pc); }

TimeRange FromProto(const pluginv2::TimeRange& tr) {
  return TimeRange{TimeFromEpochMS(tr.fromepochms()), TimeFromEpochMS(tr.toepochms())};
}

DataQuery FromProto(const pluginv2::DataQuery& q) { return dataQueryFrom(q); }

namespace {
// Builds both the plain and the chunked query request, which have the same fields. In is deduced
// as const or not from the argument, and that alone selects copying or moving for the context, the
// headers and each query. Queries keep the order of the message.
template <class Out, class In>
Out queryRequest(In& r) {
  Out out;
  if constexpr (std::is_const_v<In>) {
    out.PluginContext = pluginContextFrom(r.plugincontext());
    out.Headers = stringMap(r.headers());
  } else {
    out.PluginContext = pluginContextFrom(*r.mutable_plugincontext());
    out.Headers = stringMapOf<In>(*r.mutable_headers());
  }
  out.Queries.reserve(r.queries_size());
  if constexpr (std::is_const_v<In>) {
    for (const auto& q : r.queries()) out.Queries.push_back(dataQueryFrom(q));
  } else {
    for (auto& q : *r.mutable_queries()) out.Queries.push_back(dataQueryFrom(q));
  }
  // The number is cast without a check, so a value other than ARROW or JSON gets through here. The
  // response conversion refuses such a format when it has an entry to write.
  out.Format = static_cast<DataFrameFormat>(r.format());
  return out;
}

// Shared by the three stream requests, which have the same four fields; it copies from the message
// in every case.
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
// A named rvalue reference is an lvalue of non-const type, so In is deduced as non-const here and
// the moving branches are compiled. With the const overload above, the same call copies.
QueryDataRequest FromProto(pluginv2::QueryDataRequest&& r) { return queryRequest<QueryDataRequest>(r); }
QueryChunkedDataRequest FromProto(const pluginv2::QueryChunkedDataRequest& r) {
  return queryRequest<QueryChunkedDataRequest>(r);
}

CallResourceRequest FromProto(const pluginv2::CallResourceRequest& r) {
  CallResourceRequest out;
  out.PluginContext = FromProto(r.plugincontext());
  out.Path = r.path();
  out.Method = r.method();
  out.URL = r.url();
  // A header can have several values, and their order is kept. A header with an empty list still
  // gets an entry, with an empty vector.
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
  // Relies on both enums using the same numbers, as nothing is mapped or checked here.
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
  // Objects are appended in message order, each with its raw bytes and its content type.
  for (const auto& o : r.objects()) out.Objects.push_back(RawObject{o.raw(), o.content_type()});
  return out;
}

}  // namespace convert
}  // namespace backend
