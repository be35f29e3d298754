// What a live channel re-runs: one panel query as its first answer ran it,
// with the polling the query definition allows, and the channel key that
// names it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "backend/data.h"
#include "base/result.h"
#include "sdk/pluginspec/pluginclient/query.h"
#include "sdk/pluginspec/spec.h"

namespace pluginclient::live {

enum class Mode { Append, Replace };

struct LiveQuery {
  backend::DataQuery query;  // as the first answer ran it (RefID, JSON, interval, data points)
  backend::StringMap headers;
  std::string serviceId;
  std::string queryId;
  std::chrono::milliseconds interval{0};
  Mode mode = Mode::Append;
  std::chrono::nanoseconds rangeLength{0};              // the first answer's time range, moved with the clock by polls
  std::chrono::system_clock::time_point answeredUntil;  // end of that range
};

// The polling of a query under its definition's live member: the larger of
// the definition's interval and the one the panel asked for. Empty when the
// panel did not ask for live, the definition has no (sound) live member, or
// the panel's interval cannot be read.
struct Polling {
  std::chrono::milliseconds interval;
  Mode mode;
};
std::optional<Polling> LivePolling(const Query& q, const pluginspec::Query& definition);

// The channel key: 32 hex digits of a SHA-256 digest of the normalised
// query (service, query id, parameters, fields filter, empty fields, data
// points, the length of the time range, the polling) and of the data
// source (uid and settings' update time), so that another data source or
// changed settings never meet the same key. perUser adds the user's login,
// for queries whose requests depend on who asks.
std::string ChannelKey(const Query& q, const LiveQuery& live, const backend::PluginContext& pc, bool perUser);

// "ds/<data source uid>/live/<key>", the channel a live frame names.
std::string ChannelPath(std::string_view dataSourceUID, std::string_view key);

// The key of a stream path as the host sends it: "live/<key>", or the whole
// channel "ds/<uid>/live/<key>" when uid matches. Empty for anything else.
std::string KeyOfPath(std::string_view path, std::string_view dataSourceUID);

// Whether a definition's requests may depend on the calling user (its
// path, parameter defaults or body name a user macro).
bool DependsOnUser(const pluginspec::Query& definition, const Query& q);

}  // namespace pluginclient::live
