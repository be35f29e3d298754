// Turning each poll's frames into the packets of a channel: in append mode
// the rows newer than the newest one sent before (per frame, by its first
// time field; a frame without one is sent whole), in replace mode the
// whole frame. Each packet is frame JSON: schema and data for a subscriber
// that has not seen the frame's schema (or saw another one), data only
// while it stays the same.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "data/frame.h"
#include "sdk/pluginspec/pluginclient/live/live_query.h"

namespace pluginclient::live {

// One frame of a poll, encoded for sending when a subscriber first needs
// it (most polls need the data-only form alone).
struct FramePacket {
  size_t index = 0;       // the frame's position in the answer
  std::string schemaKey;  // what identifies the schema (meta aside)
  data::FramePtr frame;
  size_t rows = 0;
  // The frame JSON with both halves or the data only; empty when the frame
  // cannot be encoded.
  const std::string& All();
  const std::string& DataOnly();

 private:
  std::optional<std::string> all_, dataOnly_;
};

// The channel's memory of what it sent, frame by frame (by position in
// the answer).
class FrameHistory {
 public:
  explicit FrameHistory(Mode mode) : mode_(mode) {}
  // The packets of one poll's frames; frames whose schema cannot be
  // encoded are left out. Remembers the newest time of every frame.
  std::vector<FramePacket> Next(const std::vector<data::FramePtr>& frames);
  // The newest time sent of any frame (nanoseconds since the epoch).
  std::optional<int64_t> Newest() const;
  // Rows at or before t count as sent (the first answer's rows).
  void StartAfter(int64_t nanos) { startAfter_ = nanos; }

 private:
  Mode mode_;
  std::map<size_t, int64_t> newest_;
  std::optional<int64_t> startAfter_;
};

// What one subscriber has seen: the schema of each frame position.
class SubscriberView {
 public:
  // The bytes to send for p, or nullptr when it holds nothing new for this
  // subscriber.
  const std::string* Pick(FramePacket& p);
  // After an error notice the next frames carry their schema again.
  void Forget() { schemas_.clear(); }

 private:
  std::map<size_t, std::string> schemas_;
};

// An error notice as a frame packet (schema and data of a frame with no
// fields whose metadata holds the notice).
std::string ErrorNoticePacket(const std::string& text);

}  // namespace pluginclient::live
