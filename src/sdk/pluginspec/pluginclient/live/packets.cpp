/*
 * Turns the frames of one poll into packets and picks, per subscriber, which bytes of a packet to
 * send. FrameHistory remembers how far the channel has got and trims append-mode frames once for
 * all streams; SubscriberView remembers the schemas one stream has seen and chooses full JSON or
 * data only. Both texts are made when first asked for and cached in the packet, so streams that
 * share it share the work.
 */
#include "sdk/pluginspec/pluginclient/live/packets.h"

namespace pluginclient::live {

namespace {

// The first time field and the instant of a row of it (empty for a null).
std::optional<size_t> timeField(const data::Frame& f) {
  for (size_t i = 0; i < f.Fields.size(); ++i)
    if (f.Fields[i] && data::IsTime(f.Fields[i]->Type())) return i;
  return std::nullopt;
}

std::optional<int64_t> nanosAt(const data::Frame& f, size_t field, size_t row) {
  auto [v, ok] = f.ConcreteAt(field, row);
  if (!ok) return std::nullopt;
  if (const auto* t = std::get_if<data::Time>(&v)) return t->UnixNanos();
  return std::nullopt;
}

// The rows of f whose time is after `after`, with f's metadata, labels and
// configuration.
data::FramePtr rowsAfter(const data::Frame& f, size_t timeIdx, int64_t after) {
  data::FramePtr out = f.EmptyCopy();
  out->Meta = f.Meta;
  for (size_t i = 0; i < f.Fields.size() && i < out->Fields.size(); ++i) {
    if (!f.Fields[i] || !out->Fields[i]) continue;
    out->Fields[i]->Labels = f.Fields[i]->Labels;
    out->Fields[i]->Config = f.Fields[i]->Config;
  }
  const size_t rows = f.Rows();
  for (size_t r = 0; r < rows; ++r) {
    auto t = nanosAt(f, timeIdx, r);
    // Strictly later: with after at 100, rows at 90 and 100 go and 110 stays. Rows with a null
    // time are dropped too.
    if (t && *t > after) out->AppendRow(f.RowCopy(r));
  }
  return out;
}

}  // namespace

std::vector<FramePacket> FrameHistory::Next(const std::vector<data::FramePtr>& frames) {
  std::vector<FramePacket> out;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i]) continue;
    data::FramePtr frame = frames[i];
    if (mode_ == Mode::Append) {
      if (auto timeIdx = timeField(*frame)) {
        auto known = newest_.find(i);
        // A frame position seen before continues from its own newest time; a new one starts from
        // the StartAfter mark, if set.
        std::optional<int64_t> after = known != newest_.end() ? std::optional<int64_t>(known->second) : startAfter_;
        if (after) frame = rowsAfter(*frame, *timeIdx, *after);
        // Starting from the old mark keeps it in place when a poll brings nothing newer; without a
        // mark, the minimum lets the first later time win.
        int64_t newest = after.value_or(std::numeric_limits<int64_t>::min());
        for (size_t r = 0; r < frame->Rows(); ++r)
          if (auto t = nanosAt(*frame, *timeIdx, r); t && *t > newest) newest = *t;
        newest_[i] = newest;
      }
    }
    FramePacket p;
    p.index = i;
    p.rows = frame->Rows();
    data::Frame bare = *frame;
    // Metadata such as notices can change from poll to poll; left in, it would alter the key and
    // make subscribers get the schema again.
    bare.Meta = nullptr;
    auto schema = data::FrameToJSON(bare, data::FrameIncludeSchemaOnly);
    if (!schema.ok()) continue;
    p.schemaKey = std::move(schema).value();
    p.frame = std::move(frame);
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<int64_t> FrameHistory::Newest() const {
  std::optional<int64_t> best;
  for (const auto& [i, t] : newest_)
    if (!best || t > *best) best = t;
  return best;
}

namespace {

const std::string& encoded(std::optional<std::string>& cache, const data::FramePtr& frame, data::FrameInclude include) {
  if (!cache) {
    auto text = frame ? data::FrameToJSON(*frame, include) : base::Result<std::string>(std::string());
    cache = text.ok() ? std::move(text).value() : std::string();
  }
  return *cache;
}

}  // namespace

const std::string& FramePacket::All() { return encoded(all_, frame, data::FrameIncludeAll); }
const std::string& FramePacket::DataOnly() { return encoded(dataOnly_, frame, data::FrameIncludeDataOnly); }

const std::string* SubscriberView::Pick(FramePacket& p) {
  auto it = schemas_.find(p.index);
  const bool known = it != schemas_.end() && it->second == p.schemaKey;
  // Tested before the schema is recorded, so a frame that cannot be encoded leaves the view as it
  // was and the next one is still sent in full.
  if (!known && p.All().empty()) return nullptr;
  if (!known) {
    schemas_[p.index] = p.schemaKey;
    return &p.All();
  }
  // With a known schema, a frame without rows has nothing to tell; with a new one it was sent
  // above.
  return p.rows == 0 || p.DataOnly().empty() ? nullptr : &p.DataOnly();
}

std::string ErrorNoticePacket(const std::string& text) {
  data::Frame f;
  data::FrameMeta meta;
  meta.Notices.push_back(data::Notice{data::NoticeSeverity::Error, text, "", data::InspectType::None});
  f.SetMeta(std::move(meta));
  auto out = data::FrameToJSON(f, data::FrameIncludeAll);
  return out.ok() ? *out : std::string("{}");
}

}  // namespace pluginclient::live
