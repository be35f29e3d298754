/*
 * Lets one replica fetch an answer while others asking for the same digest wait for it in Redis.
 * Begin sets the lock key or reads its holder's token, Await polls until there is an answer or the
 * lock is gone, and Finish writes the answer and then drops the lock. Each step is one Lua script,
 * so no other client's command runs between its reads and writes. The object keeps a bare pointer
 * to the SharedState, which must outlive it.
 */
#include "sdk/pluginspec/pluginclient/upstream/shared_flight.h"

#include <openssl/rand.h>

#include <algorithm>

#include "sdk/pluginspec/pluginclient/upstream/answer_codec.h"
#include "sdk/pluginspec/pluginclient/upstream/shared_cache.h"

namespace pluginclient::upstream {

namespace {

// How long a left answer waits for the replicas polling for it.
constexpr std::chrono::seconds kAnswerTTL{5};
// Await doubles its pause from the first to the longest: 2, 4, 8, 16, then 25 ms for the rest.
constexpr std::chrono::milliseconds kFirstPoll{2}, kLongestPoll{25};

const RedisScript& beginScript() {
  static const RedisScript s(R"lua(
local holder = redis.call('GET', KEYS[1])
if holder then return {0, holder} end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return {1, ARGV[1]}
)lua");
  return s;
}

// {1, answer} when it is there, {0} while the lock is still the token's,
// {2} when the flight ended without one.
const RedisScript& pollScript() {
  static const RedisScript s(R"lua(
local answer = redis.call('GET', KEYS[2])
if answer then return {1, answer} end
if redis.call('GET', KEYS[1]) == ARGV[1] then return {0} end
return {2}
)lua");
  return s;
}

// The lock goes only if it still holds this token: after an expiry another replica may have taken
// it, and that lock must stay.
const RedisScript& finishScript() {
  static const RedisScript s(R"lua(
redis.call('SET', KEYS[2], ARGV[2], 'PX', ARGV[3])
if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('DEL', KEYS[1]) end
return 1
)lua");
  return s;
}

std::string randomToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  static const char* digits = "0123456789abcdef";
  std::string t;
  for (unsigned char c : b) {
    t += digits[c >> 4];
    t += digits[c & 15];
  }
  return t;
}

}  // namespace

// The braces are a Redis Cluster hash tag: the lock and answer keys hash to one slot, which a
// script using both needs there.
std::string SharedFlight::lockKey() const { return state_->Key("flight", "{" + digest_ + "}"); }
std::string SharedFlight::answerKey() const { return state_->Key("answer", "{" + digest_ + "}:" + token_); }

SharedFlight SharedFlight::Begin(const SharedState& state, const std::string& digest,
                                 std::chrono::milliseconds lockTTL) {
  std::string token = randomToken();
  if (token.empty()) return SharedFlight(&state, digest, {}, Role::Unshared);
  SharedFlight f(&state, digest, token, Role::Unshared);
  auto reply = state.Eval("flight", beginScript(), {f.lockKey()},
                          {token, std::to_string(std::max<int64_t>(1, lockTTL.count()))});
  if (!reply || reply->type != RedisReply::Type::Array || reply->elements.size() != 2 ||
      reply->elements[0].type != RedisReply::Type::Integer)
    return f;
  f.role_ = reply->elements[0].integer == 1 ? Role::Leader : Role::Follower;
  // A follower adopts the holder's token here, so its answerKey() names the key the leader will
  // write.
  f.token_ = reply->elements[1].str;
  return f;
}

std::optional<base::Result<httpclient::Response>> SharedFlight::Await(const base::Context& ctx) const {
  auto pause = kFirstPoll;
  while (true) {
    auto reply = state_->Eval("flight", pollScript(), {lockKey(), answerKey()}, {token_});
    if (!reply || reply->type != RedisReply::Type::Array || reply->elements.empty()) return std::nullopt;
    const long long state = reply->elements[0].integer;
    if (state == 1) {
      if (reply->elements.size() < 2) return std::nullopt;
      auto stored = DecodeAnswer(reply->elements[1].str);
      if (!stored) return std::nullopt;  // none to share
      return base::Result<httpclient::Response>(std::move(stored->response));
    }
    if (state != 0) return std::nullopt;
    if (ctx.WaitFor(pause)) return base::Result<httpclient::Response>(ctx.Err());
    pause = std::min(pause * 2, kLongestPoll);
  }
}

void SharedFlight::Finish(const httpclient::Response* answer) const {
  std::string value;
  if (answer && answer->Body.size() <= state_->Config().maxAnswerBytes) {
    value = EncodeAnswer(*answer, WallClockMs());
    // The encoding may be longer than the body, so the bound is checked again on what would be
    // stored.
    if (value.size() > state_->Config().maxAnswerBytes) value.clear();
  }
  state_->Eval("flight", finishScript(), {lockKey(), answerKey()},
               {token_, value, std::to_string(std::chrono::milliseconds(kAnswerTTL).count())});
}

}  // namespace pluginclient::upstream
