/*
 * Decides how often a live query is polled and names its channel. LivePolling merges the
 * definition's interval with the panel's; ChannelKey digests the query and its data source into 32
 * hex digits, ChannelPath wraps such a key in a path and KeyOfPath takes it out again.
 * DependsOnUser tells when a key should also carry the user, which is what ChannelKey's perUser
 * adds. The functions keep no state between calls.
 */
#include "sdk/pluginspec/pluginclient/live/live_query.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/duration.h"
#include "json/write.h"
#include "sdk/pluginspec/check.h"
#include "sdk/pluginspec/spec_json.h"

namespace pluginclient::live {

namespace {

constexpr std::string_view kUserMacro = "__user";

std::string hexDigest(std::string_view text, size_t bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest leaves len at 0 and so gives an empty string, which KeyOfPath would not accept
  // as a key.
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) len = 0;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < std::min<size_t>(bytes, len); ++i) {
    // High half first: byte 0xa3 becomes a3.
    out += kDigits[md[i] >> 4];
    out += kDigits[md[i] & 15];
  }
  return out;
}

std::string paramsText(const ParamValues& params) {
  json::Object o;
  for (const auto& [k, v] : params) o.set(k, v);
  auto text = json::Write(json::Value(std::move(o)), json::WriteOptions{true, false, {}});
  return text.ok() ? *text : std::string();
}

// One member of the digested text; the length keeps members apart.
void member(std::string& out, std::string_view value) {
  // Writes length, colon, value: ab then c gives 2:ab1:c, while a then bc gives 1:a2:bc, so a
  // shifted boundary changes the digest.
  out += std::to_string(value.size());
  out += ':';
  out += value;
}

}  // namespace

std::optional<Polling> LivePolling(const Query& q, const pluginspec::Query& definition) {
  if (!q.Live || !definition.live || !pluginspec::LiveFaults(*definition.live).empty()) return std::nullopt;
  auto interval = base::ParseDuration(definition.live->interval);
  if (!interval.ok()) return std::nullopt;
  Polling p{*interval, definition.live->mode == "replace" ? Mode::Replace : Mode::Append};
  if (!q.LiveInterval.empty()) {
    auto asked = base::ParseDuration(q.LiveInterval);
    if (!asked.ok()) return std::nullopt;
    // The panel can slow polling but not speed it up: with 5s defined, asking for 2s stays at 5s
    // and asking for 30s gives 30s, before the floor below.
    p.interval = std::max(p.interval, *asked);
  }
  p.interval = std::max<std::chrono::milliseconds>(p.interval, pluginspec::kMinLiveInterval);
  return p;
}

std::string ChannelKey(const Query& q, const LiveQuery& live, const backend::PluginContext& pc, bool perUser) {
  std::string text = "live-1";
  const backend::DataSourceInstanceSettings* ds = pc.DataSourceInstanceSettings.get();
  member(text, std::to_string(pc.OrgID));
  member(text, ds ? ds->UID : "");
  member(text, ds ? std::to_string(ds->Updated.time_since_epoch().count()) : "");
  member(text, live.serviceId);
  member(text, live.queryId);
  member(text, paramsText(q.Params));
  for (const auto& f : q.FieldsFilter) member(text, f);
  member(text, q.EmptyFields ? "1" : "0");
  member(text, std::to_string(live.query.MaxDataPoints));
  member(text, std::to_string(live.query.Interval.count()));
  // Only the length counts, not the start or end, so the same last-hour query opened minutes apart
  // can share a channel.
  member(text, std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(live.rangeLength).count()));
  member(text, std::to_string(live.interval.count()));
  member(text, live.mode == Mode::Replace ? "replace" : "append");
  if (perUser) member(text, pc.User ? pc.User->Login : "");
  return hexDigest(text, 16);
}

std::string ChannelPath(std::string_view dataSourceUID, std::string_view key) {
  return "ds/" + std::string(dataSourceUID) + "/live/" + std::string(key);
}

std::string KeyOfPath(std::string_view path, std::string_view dataSourceUID) {
  const std::string prefix = "ds/" + std::string(dataSourceUID) + "/";
  // A path with another uid keeps its ds/ start and so fails the live/ test below.
  if (path.substr(0, prefix.size()) == prefix) path.remove_prefix(prefix.size());
  constexpr std::string_view kLive = "live/";
  if (path.substr(0, kLive.size()) != kLive) return "";
  std::string_view key = path.substr(kLive.size());
  if (key.size() != 32) return "";
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  return std::string(key);
}

bool DependsOnUser(const pluginspec::Query& definition, const Query& q) {
  auto text = pluginspec::Marshal(definition);
  // A definition that cannot be written out counts as user-dependent, so users are kept apart when
  // in doubt.
  if (!text.ok() || text->find(kUserMacro) != std::string::npos) return true;
  return paramsText(q.Params).find(kUserMacro) != std::string::npos;
}

}  // namespace pluginclient::live
