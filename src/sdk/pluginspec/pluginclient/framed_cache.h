// Frames made from cached upstream answers, kept so that a cache hit is a
// lookup and a copy instead of a new framing.
//
// An entry stands for one answer of the response cache (its key, which
// already holds the data source instance's prefix and every credential of
// the request, and the time that answer was stored) framed one way (the
// framing key: query definition, expanded root selector, fields filter,
// empty-fields flag). It is served only while the response cache still
// holds that very answer fresh, so a hit gives the frames a new framing of
// the cached answer would give, with the same age. Bounded in bytes for the
// whole process, least recently used entries going first. Safe for
// concurrent use.
//
// Stored frames are never handed out: a hit gets frame objects and
// metadata of its own over the shared fields, which nothing after the
// query path changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "data/frame.h"
#include "sdk/pluginspec/pluginclient/query_path.h"
#include "sdk/pluginspec/pluginclient/upstream/bounded_lru.h"

namespace pluginclient {

class FramedCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FramedCache(size_t maxBytes) : entries_(maxBytes) {}

  // The process's store, bounded by PLUMA_FRAMED_CACHE_MAX_BYTES (bytes;
  // unset: the response cache's bound, PLUMA_CACHE_MAX_BYTES; 0 keeps
  // nothing).
  static FramedCache& Process();

  struct Hit {
    std::shared_ptr<const data::Frames> frames;  // shared: copy with FramesForHit
    int64_t bodyBytes = 0;                       // the size of the answer they were made from
  };
  // The frames under key made from the answer stored at answerStoredAt;
  // an entry made from another answer, or expired, is dropped.
  std::optional<Hit> Get(const std::string& key, Clock::time_point answerStoredAt, Clock::time_point now);
  // Keeps copies of frames (own frame objects and metadata) until
  // expiresAt. Frames larger than the whole bound are not kept.
  void Put(const std::string& key, Clock::time_point answerStoredAt, Clock::time_point expiresAt,
           const data::Frames& frames, int64_t bodyBytes);

  size_t Bytes() const;
  size_t Entries() const;
  size_t MaxBytes() const { return entries_.MaxBytes(); }

 private:
  struct Stored {
    data::Frames frames;
    int64_t bodyBytes = 0;
  };
  upstream::BoundedLru<Stored> entries_;
};

// What, besides the answer, the frames of a planned query depend on; absent
// when they must be made anew every time (a custom executor, or a selector
// that reads the clock or draws random numbers).
std::optional<std::string> FramingKey(const QueryCall& call, const QueryPlan& plan);

// Frame objects and metadata of their own over the shared fields.
data::Frames FramesForHit(const data::Frames& stored);

// What frames count against the bound (an estimate from their fields).
size_t FramesCost(const data::Frames& frames);

}  // namespace pluginclient
