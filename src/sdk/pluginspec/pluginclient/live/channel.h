// One live channel: one poll at a time for every RunStream of its key, so
// that however many streams watch it the upstream hears one request per
// interval. The polls run on the streams' own threads: when a poll is due,
// the first stream to notice makes it and every stream gets its packets
// (a poll cut short by its stream's end is made again by another). Failed
// polls are sent as error notices and the next poll waits twice as long,
// up to kMaxBackoff. A stopped channel (data source changed or removed)
// ends its streams.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/data.h"
#include "backend/stream.h"
#include "base/context.h"
#include "sdk/pluginspec/pluginclient/live/live_query.h"
#include "sdk/pluginspec/pluginclient/live/packets.h"

namespace pluginclient::live {

inline constexpr std::chrono::seconds kMaxBackoff{60};

// Runs the live query once over the time range.
using PollFunc = std::function<backend::DataResponse(const base::Context& ctx, const backend::TimeRange& range)>;

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::string path, LiveQuery query, PollFunc poll);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::string& Path() const { return path_; }
  const LiveQuery& Query() const { return query_; }

  // Sends the channel's packets to sender until ctx is cancelled, a send
  // fails or the channel stops; returns why it ended ("cancelled", "send
  // failed: ..." or the stop reason). Empty at once when the channel is
  // already stopping: the caller then makes a new one.
  std::string Run(const base::Context& ctx, backend::StreamSender& sender);
  // Ends the poll in flight and every stream of the channel with reason.
  void Stop(const std::string& reason);
  bool Stopping() const;

 private:
  struct Subscriber {
    std::deque<std::string> packets;
    SubscriberView view;
    bool cancelled = false;
  };
  using Clock = std::chrono::system_clock;
  // One poll on the calling stream's thread; its packets go to every
  // stream. A poll whose context ended is dropped and made again.
  void pollOnce(const base::Context& ctx);
  void deliverLocked(std::vector<FramePacket> packets);
  void deliverNoticeLocked(const std::string& packet);
  void stopLocked(const std::string& reason);
  // The next grid point at or after t.
  Clock::time_point aligned(Clock::time_point t) const;

  const std::string path_;
  const LiveQuery query_;
  const PollFunc poll_;
  const Clock::duration step_;
  const Clock::duration phase_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  bool stopping_ = false;
  std::string stopReason_;
  bool polling_ = false;
  std::function<void()> cancelPoll_;  // of the poll in flight
  FrameHistory history_;
  Clock::time_point lastEnd_;  // end of the range of the last good poll
  Clock::time_point due_;
  std::chrono::milliseconds delay_;
};

}  // namespace pluginclient::live
