/*
 * Keeps framed answers in a byte-bounded LRU and decides when they may be reused. FramingKey
 * yields the key text, or nothing when a query must be framed anew. Put prices the frames with
 * FramesCost and stores copies; Get finds them again by key and by the time the upstream answer
 * was stored. What Get returns is shared between readers, who copy it through FramesForHit.
 */
#include "sdk/pluginspec/pluginclient/framed_cache.h"

#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <variant>

#include "backend/log/logger.h"
#include "sdk/pluginspec/pluginclient/execute.h"
#include "sdk/pluginspec/pluginclient/macro_expander.h"
#include "sdk/pluginspec/pluginclient/upstream/response_cache.h"

namespace pluginclient {

namespace {

// Bookkeeping of one entry (list node, index slot, frames vector).
constexpr size_t kEntryOverhead = 256;
// A frame or field object with its control block, metadata and name.
constexpr size_t kObjectOverhead = 256;

// Selectors whose value changes from one evaluation to the next.
bool readsClockOrChance(std::string_view selector) {
  // A plain text search, so a longer name such as $nowhere also matches; that errs towards framing
  // anew.
  for (std::string_view f : {"$now", "$millis", "$random"})
    if (selector.find(f) != std::string_view::npos) return true;
  return false;
}

// Appends a length-prefixed part, so that no two keys share a text.
void part(std::string& key, std::string_view p) {
  // The parts "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc".
  key += std::to_string(p.size());
  key += ':';
  key += p;
}

size_t fieldCost(const data::Field& f) {
  size_t n = kObjectOverhead + f.Name.size();
  if (f.Labels)
    for (const auto& [k, v] : *f.Labels) n += k.size() + v.size() + 2 * sizeof(std::string);
  std::visit(
      [&n](const auto& vec) {
        using Elem = typename std::decay_t<decltype(vec.Values())>::value_type;
        // Capacity counts rather than length, because reserved slots take memory too. Strings of
        // capacity 15 or less are taken to lie inside the string object, which sizeof already
        // covers; one of capacity 40 adds 40 bytes.
        n += vec.Cap() * sizeof(Elem);
        if constexpr (std::is_same_v<Elem, std::string>)
          for (const auto& s : vec.Values()) n += s.capacity() > 15 ? s.capacity() : 0;
      },
      f.Vec());
  return n;
}

size_t maxBytesFromEnvironment() {
  const char* env = std::getenv("PLUMA_FRAMED_CACHE_MAX_BYTES");
  if (!env || !*env) return upstream::ResponseCache::Process().MaxBytes();
  auto bound = upstream::ParseByteCount(env);
  if (!bound) {
    backend::log::DefaultLogger()->Warn("invalid PLUMA_FRAMED_CACHE_MAX_BYTES, using the response cache's bound",
                                        {"value", std::string(env)});
    return upstream::ResponseCache::Process().MaxBytes();
  }
  return *bound;
}

}  // namespace

FramedCache& FramedCache::Process() {
  // Built once, at the first call, and never deleted, so threads still running at process exit do
  // not meet a destroyed cache.
  static FramedCache* cache = new FramedCache(maxBytesFromEnvironment());
  return *cache;
}

std::optional<FramedCache::Hit> FramedCache::Get(const std::string& key, Clock::time_point answerStoredAt,
                                                 Clock::time_point now) {
  auto found = entries_.Get(key, now, answerStoredAt);
  if (!found) return std::nullopt;
  const std::shared_ptr<const Stored>& stored = found->value;
  // The pointer addresses the frames but owns the whole Stored, so a hit outlives the eviction of
  // its entry.
  return Hit{std::shared_ptr<const data::Frames>(stored, &stored->frames), stored->bodyBytes};
}

void FramedCache::Put(const std::string& key, Clock::time_point answerStoredAt, Clock::time_point expiresAt,
                      const data::Frames& frames, int64_t bodyBytes) {
  size_t cost = kEntryOverhead + key.size() + FramesCost(frames);
  // Turned away before any copy is made. The cost is at least kEntryOverhead, so a bound of 0
  // refuses everything.
  if (cost > entries_.MaxBytes()) return;
  entries_.Put(key, std::make_shared<const Stored>(Stored{FramesForHit(frames), bodyBytes}), answerStoredAt,
               expiresAt, cost);
}

size_t FramedCache::Bytes() const { return entries_.Bytes(); }

size_t FramedCache::Entries() const { return entries_.Entries(); }

std::optional<std::string> FramingKey(const QueryCall& call, const QueryPlan& plan) {
  const pluginspec::Query* def = plan.queryDefinition;
  if (!def || !plan.executor.empty()) return std::nullopt;
  // The query's own error handler takes precedence over the service's. A body error selector that
  // reads the clock could judge the same body differently later, so it rules out reuse as well.
  const auto& handler = def->errorHandler ? def->errorHandler : call.service.Definition().serviceSpec.errorHandler;
  if (handler && readsClockOrChance(handler->bodyErrorSelector)) return std::nullopt;
  std::string key = "|framed|";
  // The definition (its parsing options) within this instance, which the
  // response cache key's prefix names.
  part(key, std::to_string(reinterpret_cast<uintptr_t>(def)));
  part(key, plan.query.QueryType);
  if (def->parsingOptions.framer.empty()) {
    // The root selector as framing expands it (time range, user).
    auto selector =
        QueryMacros(plan.query.TimeRange, MacroUser(call.request))(def->parsingOptions.rootSelector);
    // Checked after expansion, so a $now that a macro brings in is caught too.
    if (!selector.ok() || readsClockOrChance(*selector)) return std::nullopt;
    part(key, *selector);
  }
  part(key, plan.query.EmptyFields ? "empty" : "rows");
  for (const auto& f : plan.query.FieldsFilter) part(key, f);
  return key;
}

data::Frames FramesForHit(const data::Frames& stored) {
  data::Frames out;
  out.reserve(stored.size());
  for (const auto& f : stored) {
    if (!f) continue;
    // Copying a Frame copies its pointers: the fields stay shared, and without the next step the
    // metadata would be shared too.
    auto copy = std::make_shared<data::Frame>(*f);
    if (f->Meta) copy->Meta = std::make_shared<data::FrameMeta>(*f->Meta);
    out.push_back(std::move(copy));
  }
  return out;
}

size_t FramesCost(const data::Frames& frames) {
  size_t n = 0;
  for (const auto& f : frames) {
    if (!f) continue;
    n += kObjectOverhead + f->Name.size() + f->RefID.size();
    if (f->Meta) n += kObjectOverhead + f->Meta->ExecutedQueryString.size();
    for (const auto& field : f->Fields)
      if (field) n += fieldCost(*field);
  }
  return n;
}

}  // namespace pluginclient
