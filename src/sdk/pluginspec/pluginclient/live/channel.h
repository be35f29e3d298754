// One live channel: a single poller for every RunStream of its key, so that
// however many streams watch it the upstream hears one request per
// interval. The poller starts with the first stream and stops when the
// last one ends or the channel is stopped (data source changed or
// removed). Failed polls are sent as error notices and the next poll waits
// twice as long, up to kMaxBackoff.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::string& Path() const { return path_; }
  const LiveQuery& Query() const { return query_; }

  // Sends the channel's packets to sender until ctx is cancelled, a send
  // fails or the channel stops; returns why it ended ("cancelled", "send
  // failed: ..." or the stop reason). Empty at once when the channel is
  // already stopping: the caller then makes a new one.
  std::string Run(const base::Context& ctx, backend::StreamSender& sender);
  // Ends the poller and every stream of the channel with reason.
  void Stop(const std::string& reason);
  bool Stopping() const;

 private:
  struct Subscriber {
    std::deque<std::string> packets;
    SubscriberView view;
    bool cancelled = false;
  };
  void pollLoop(base::Context ctx);
  void deliver(std::vector<FramePacket> packets);
  void deliverNotice(const std::string& packet);
  void stopLocked(const std::string& reason);

  const std::string path_;
  const LiveQuery query_;
  const PollFunc poll_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  bool stopping_ = false;
  std::string stopReason_;
  std::function<void()> cancelPoll_;
  std::thread poller_;
};

}  // namespace pluginclient::live
