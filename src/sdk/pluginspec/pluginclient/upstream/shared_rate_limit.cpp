/*
 * Keeps one rate schedule per bucket in Redis as a single number, tat, the microsecond at which
 * the next slot falls due with no burst left. SharedReserve moves it one interval ahead and
 * SharedRelease one back, so both need the same interval for a slot. Each runs as one script, so
 * two replicas cannot act on the same old value.
 */
#include "sdk/pluginspec/pluginclient/upstream/shared_rate_limit.h"

namespace pluginclient::upstream {

namespace {

// Times in microseconds on the server's clock; values are written with
// %.0f since Lua's numbers are doubles (exact to 2^53 us, about 285 years).
const RedisScript& reserveScript() {
  // With interval 100000 and tolerance 200000, an idle bucket grants three calls at one instant
  // with wait 0 and the fourth with wait 100000. The key then lives 1400 ms: the 400 ms that tat
  // lies ahead, plus a second. After it expires, the missing key reads as 0 and is raised to now,
  // just like an idle bucket.
  static const RedisScript s(R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
local interval = tonumber(ARGV[1])
local tolerance = tonumber(ARGV[2])
local longest = tonumber(ARGV[3])
local tat = tonumber(redis.call('GET', KEYS[1]) or '0') or 0
if tat < now then tat = now end
local at = tat - tolerance
if at < now then at = now end
local wait = at - now
if longest >= 0 and wait > longest then return -1 end
local nextTat = tat + interval
redis.call('SET', KEYS[1], string.format('%.0f', nextTat), 'PX', string.format('%.0f', math.floor((nextTat - now) / 1000) + 1000))
return wait
)lua");
  return s;
}

const RedisScript& releaseScript() {
  static const RedisScript s(R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
local tat = tonumber(redis.call('GET', KEYS[1]) or '0') or 0
if tat <= now then return 0 end
tat = tat - tonumber(ARGV[1])
if tat < now then tat = now end
redis.call('SET', KEYS[1], string.format('%.0f', tat), 'PX', string.format('%.0f', math.floor((tat - now) / 1000) + 1000))
return 1
)lua");
  return s;
}

}  // namespace

std::optional<SharedReservation> SharedReserve(const SharedState& state, const std::string& bucketDigest,
                                               std::chrono::microseconds interval, std::chrono::microseconds tolerance,
                                               std::optional<std::chrono::microseconds> longestWait) {
  // -1 stands for no limit, so a negative limit from the caller is raised to 0 to stay a limit.
  const int64_t longest = longestWait ? std::max<int64_t>(0, longestWait->count()) : -1;
  auto reply =
      state.Eval("rate_limit", reserveScript(), {state.Key("rate", bucketDigest)},
                 {std::to_string(interval.count()), std::to_string(tolerance.count()), std::to_string(longest)});
  if (!reply || reply->type != RedisReply::Type::Integer) return std::nullopt;
  if (reply->integer < 0) return SharedReservation{false, {}};
  return SharedReservation{true, std::chrono::microseconds(reply->integer)};
}

void SharedRelease(const SharedState& state, const std::string& bucketDigest, std::chrono::microseconds interval) {
  state.Eval("rate_limit", releaseScript(), {state.Key("rate", bucketDigest)}, {std::to_string(interval.count())});
}

}  // namespace pluginclient::upstream
