/*
 * Keeps the live channels of one data source instance and ties their lifetime to its settings. New
 * registers the hub in a process-wide table and stops hubs of the same data source with earlier
 * settings. Subscribe only answers whether a key is usable; Run finds or makes the channel for
 * that key and blocks in it until the stream ends. The hub's mu_ guards the channel map and the
 * stopped flag, and is released before a channel runs or is stopped, so streams can come and go
 * meanwhile.
 */
#include "sdk/pluginspec/pluginclient/live/hub.h"

#include <vector>

#include "backend/log/logger.h"
#include "base/duration.h"
#include "base/format.h"
#include "experimental/status/classify.h"
#include "sdk/pluginspec/pluginclient/live/live_metrics.h"

namespace pluginclient::live {

namespace {

constexpr int kGRPCNotFound = 5;

// Every hub of the process by data source, so that newer settings end the
// streams of older ones. Entries are pruned as hubs go.
struct Hubs {
  std::mutex mu;
  // Weak pointers, so the table keeps no hub alive; a multimap, since hubs with equal update times
  // can stand side by side under one key.
  std::multimap<std::pair<int64_t, std::string>, std::weak_ptr<Hub>> byDataSource;
};

Hubs& hubs() {
  static auto* h = new Hubs;  // used by threads until the process ends
  return *h;
}

}  // namespace

std::shared_ptr<Hub> Hub::New(int64_t orgID, const backend::DataSourceInstanceSettings& settings) {
  std::shared_ptr<Hub> hub(new Hub(orgID, settings.UID, settings.Updated));
  // Holds the older hubs until the table's lock is released: dropping the last reference to one
  // runs ~Hub, which takes the same mutex.
  std::vector<std::shared_ptr<Hub>> older;
  {
    auto& all = hubs();
    std::lock_guard<std::mutex> lock(all.mu);
    auto key = std::make_pair(hub->org_, hub->uid_);
    auto [first, last] = all.byDataSource.equal_range(key);
    for (auto it = first; it != last;) {
      auto other = it->second.lock();
      // An equal or later update time stays: with 10:05 registered, a hub built from 10:00
      // settings stops nothing, while one from 10:10 ends it.
      if (!other || other->updated_ < hub->updated_) {
        if (other) older.push_back(std::move(other));
        it = all.byDataSource.erase(it);
      } else {
        ++it;
      }
    }
    all.byDataSource.emplace(key, hub);
  }
  for (const auto& h : older) h->StopAll("data source changed");
  return hub;
}

Hub::~Hub() {
  auto& all = hubs();
  std::lock_guard<std::mutex> lock(all.mu);
  auto [first, last] = all.byDataSource.equal_range(std::make_pair(org_, uid_));
  for (auto it = first; it != last;) {
    // This hub's own entry already reads as expired here, because the last shared reference is
    // gone before the destructor runs.
    if (it->second.expired()) it = all.byDataSource.erase(it);
    else ++it;
  }
}

backend::SubscribeStreamResponse Hub::Subscribe(const backend::SubscribeStreamRequest& req) {
  backend::SubscribeStreamResponse resp;
  std::string key = KeyOfPath(req.Path, uid_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) key.clear();
  }
  bool known = !key.empty() && keys_.Find(key);
  if (!known && !key.empty()) {
    // A channel that runs on keeps its key, however long ago it was issued.
    std::lock_guard<std::mutex> lock(mu_);
    known = channels_.count(key) > 0;
  }
  resp.Status = known ? backend::SubscribeStreamStatus::OK : backend::SubscribeStreamStatus::NOT_FOUND;
  return resp;
}

std::shared_ptr<Channel> Hub::channelFor(const std::string& key, const LiveQuery& query,
                                         const backend::RunStreamRequest& req, const PollFactory& makePoll) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return nullptr;
  auto it = channels_.find(key);
  if (it != channels_.end() && !it->second->Stopping()) return it->second;
  auto channel = std::make_shared<Channel>(ChannelPath(uid_, key), query, makePoll(req, query));
  channels_[key] = channel;
  return channel;
}

base::Error Hub::Run(const base::Context& ctx, const backend::RunStreamRequest& req, backend::StreamSender& sender,
                     const PollFactory& makePoll) {
  const std::string key = KeyOfPath(req.Path, uid_);
  auto query = key.empty() ? std::nullopt : keys_.Find(key);
  if (!query) {
    std::lock_guard<std::mutex> lock(mu_);
    // An empty key matches nothing here, since channels are stored only under keys that had a
    // query.
    if (auto running = channels_.find(key); running != channels_.end()) query = running->second->Query();
  }
  if (!query) return status::GRPCStatusError(kGRPCNotFound, base::Sprintf("live channel %s not found", req.Path));
  auto logger = backend::log::DefaultLogger()->FromContext(ctx);
  const std::string path = ChannelPath(uid_, key);
  const std::string interval = base::FormatDuration(query->interval);
  logger->Info("live stream started", {"channel", path, "interval", interval});
  StreamStarted();
  std::string reason;
  // A channel whose last stream just left is stopping; the next one is new.
  while (reason.empty()) {
    auto channel = channelFor(key, *query, req, makePoll);
    if (!channel) {
      std::lock_guard<std::mutex> lock(mu_);
      reason = stopReason_;
      break;
    }
    reason = channel->Run(ctx, sender);
  }
  {
    // Forget channels no stream runs any more.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = channels_.find(key);
    // A count of one means only the map holds it. Streams get their references from channelFor
    // under this same mutex, so none can join between the test and the erase.
    if (it != channels_.end() && it->second->Stopping() && it->second.use_count() == 1) channels_.erase(it);
  }
  StreamStopped();
  logger->Info("live stream stopped", {"channel", path, "interval", interval, "reason", reason});
  return base::Error();
}

void Hub::StopAll(const std::string& reason) {
  std::map<std::string, std::shared_ptr<Channel>, std::less<>> channels;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopReason_ = reason;
    // Emptying the map under the lock lets Stop run without it. From here channelFor refuses, and
    // a second StopAll returns early, keeping the first reason.
    channels.swap(channels_);
  }
  for (const auto& [key, channel] : channels) channel->Stop(reason);
}

size_t Hub::Channels() const {
  std::lock_guard<std::mutex> lock(mu_);
  return channels_.size();
}

}  // namespace pluginclient::live
