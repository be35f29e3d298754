/*
 * Stores encoded answers in the shared state and reads them back, each stamped with the wall-clock
 * time of storing. Wall time is used because the reader may be another process, where a steady
 * clock's values mean nothing.
 */
#include "sdk/pluginspec/pluginclient/upstream/shared_cache.h"

#include <algorithm>

#include "sdk/pluginspec/pluginclient/upstream/answer_codec.h"

namespace pluginclient::upstream {

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<SharedHit> SharedCacheGet(const SharedState& state, const std::string& digest) {
  auto reply = state.Run("cache_get", {"GET", state.Key("cache", digest)});
  // A missing key, an error reply and a failed command all count as a miss.
  if (!reply || reply->type != RedisReply::Type::String) return std::nullopt;
  auto stored = DecodeAnswer(reply->str);
  if (!stored) return std::nullopt;
  // Clocks of two machines can differ, so a stamp 5 ms in the future gives age 0 instead of -5.
  auto age = std::chrono::milliseconds(std::max<int64_t>(0, WallClockMs() - stored->storedAtMs));
  return SharedHit{std::move(stored->response), age};
}

void SharedCachePut(const SharedState& state, const std::string& digest, const httpclient::Response& response,
                    std::chrono::milliseconds ttl) {
  if (response.Body.size() > state.Config().maxAnswerBytes) return;
  std::string value = EncodeAnswer(response, WallClockMs());
  // Encoding adds to the body, so the size is checked again; the first check spares encoding a
  // body that is already too large.
  if (value.size() > state.Config().maxAnswerBytes) return;
  state.Run("cache_put", {"SET", state.Key("cache", digest), std::move(value), "PX", std::to_string(ttl.count())});
}

}  // namespace pluginclient::upstream
