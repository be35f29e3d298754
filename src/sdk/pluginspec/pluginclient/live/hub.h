// The live side of one data source instance: the keys it issued (its
// registry), its running channels, and the stream operations over them.
// A key only subscribes on the instance that issued it, so another data
// source, or the same one with changed settings (a new instance), answers
// "not found". When an instance for newer settings of the same data source
// is built, the older instance's channels end at once ("data source
// changed"); an instance that is retired ends them too ("data source
// removed").
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "backend/stream.h"
#include "base/context.h"
#include "sdk/pluginspec/pluginclient/live/channel.h"
#include "sdk/pluginspec/pluginclient/live/registry.h"

namespace pluginclient::live {

// Makes the poll of a channel from the stream call that starts it.
using PollFactory = std::function<PollFunc(const backend::RunStreamRequest& req, const LiveQuery& query)>;

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // The hub of an instance for these settings; ends the channels of older
  // settings of the same data source.
  static std::shared_ptr<Hub> New(int64_t orgID, const backend::DataSourceInstanceSettings& settings);
  ~Hub();

  const std::string& DataSourceUID() const { return uid_; }
  Registry& Keys() { return keys_; }

  backend::SubscribeStreamResponse Subscribe(const backend::SubscribeStreamRequest& req);
  // Serves the channel of req's path until the stream ends.
  base::Error Run(const base::Context& ctx, const backend::RunStreamRequest& req, backend::StreamSender& sender,
                  const PollFactory& makePoll);
  // Ends every channel with reason; later streams are refused.
  void StopAll(const std::string& reason);
  size_t Channels() const;

 private:
  Hub(int64_t org, std::string uid, std::chrono::system_clock::time_point updated)
      : org_(org), uid_(std::move(uid)), updated_(updated) {}
  std::shared_ptr<Channel> channelFor(const std::string& key, const LiveQuery& query,
                                      const backend::RunStreamRequest& req, const PollFactory& makePoll);

  const int64_t org_;
  const std::string uid_;
  const std::chrono::system_clock::time_point updated_;
  Registry keys_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::string stopReason_;
  std::map<std::string, std::shared_ptr<Channel>, std::less<>> channels_;
};

using HubPtr = std::shared_ptr<Hub>;

}  // namespace pluginclient::live
