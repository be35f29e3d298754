#include "sdk/pluginspec/pluginclient/live/channel.h"

#include <algorithm>
#include <functional>

#include "backend/tracing/global.h"
#include "sdk/pluginspec/pluginclient/live/live_metrics.h"

namespace pluginclient::live {

Channel::Channel(std::string path, LiveQuery query, PollFunc poll)
    : path_(std::move(path)), query_(std::move(query)), poll_(std::move(poll)) {}

Channel::~Channel() {
  std::lock_guard<std::mutex> lock(mu_);
  stopLocked("channel closed");
  if (poller_.joinable()) {
    // Only reached when no stream joined the poller: it has ended or is
    // about to, holding nothing of this channel but what it was given.
    if (poller_.get_id() == std::this_thread::get_id()) poller_.detach();
    else poller_.join();
  }
}

bool Channel::Stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

// Marks the channel stopping and cancels the poll in flight; the last
// stream to leave joins the poller.
void Channel::stopLocked(const std::string& reason) {
  if (!stopping_) {
    stopping_ = true;
    stopReason_ = reason;
    if (cancelPoll_) cancelPoll_();
  }
  wake_.notify_all();
}

void Channel::Stop(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  stopLocked(reason);
}

std::string Channel::Run(const base::Context& ctx, backend::StreamSender& sender) {
  auto sub = std::make_shared<Subscriber>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return "";
    subscribers_.push_back(sub);
    if (!poller_.joinable()) {
      // The poller keeps the first stream's values (logger, span, plugin
      // context) but not its cancellation.
      auto [pollCtx, cancel] = ctx.WithoutCancel().WithCancel();
      cancelPoll_ = cancel;
      poller_ = std::thread([self = shared_from_this(), pollCtx] { self->pollLoop(pollCtx); });
    }
  }
  auto self = shared_from_this();
  auto onCancel = ctx.OnCancel([self, sub] {
    std::lock_guard<std::mutex> lock(self->mu_);
    sub->cancelled = true;
    self->wake_.notify_all();
  });
  std::string reason;
  std::deque<std::string> batch;
  while (reason.empty()) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [&] { return !sub->packets.empty() || sub->cancelled || stopping_; });
      if (sub->cancelled) {
        reason = "cancelled";
        break;
      }
      if (sub->packets.empty()) {
        reason = stopReason_;
        break;
      }
      batch.swap(sub->packets);
    }
    for (const auto& packet : batch) {
      if (ctx.Done()) {
        reason = "cancelled";
        break;
      }
      if (base::Error err = sender.SendBytes(packet)) {
        reason = "send failed: " + err.Message();
        break;
      }
    }
    batch.clear();
  }
  onCancel.reset();
  std::thread poller;
  {
    std::lock_guard<std::mutex> lock(mu_);
    subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), sub), subscribers_.end());
    if (subscribers_.empty()) {
      stopLocked("no streams left");
      if (poller_.joinable()) poller = std::move(poller_);
    }
  }
  if (poller.joinable()) poller.join();
  return reason;
}

void Channel::deliver(std::vector<FramePacket> packets) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& sub : subscribers_)
    for (auto& p : packets)
      if (const std::string* bytes = sub->view.Pick(p)) sub->packets.push_back(*bytes);
  wake_.notify_all();
}

void Channel::deliverNotice(const std::string& packet) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& sub : subscribers_) {
    sub->view.Forget();
    sub->packets.push_back(packet);
  }
  wake_.notify_all();
}

void Channel::pollLoop(base::Context ctx) {
  using Clock = std::chrono::system_clock;
  FrameHistory history(query_.mode);
  const bool append = query_.mode == Mode::Append;
  Clock::time_point lastEnd = query_.answeredUntil;
  history.StartAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(lastEnd.time_since_epoch()).count());
  const auto maxDelay = std::max<std::chrono::milliseconds>(query_.interval, kMaxBackoff);
  std::chrono::milliseconds delay = query_.interval;
  // Polls fall on a grid of the interval whose phase comes from the request
  // itself: channels of the same interval making the same request poll at
  // the same moments and share it upstream, while different requests
  // spread over the interval instead of all leaving at once. The first poll
  // comes at least one interval after the first answer.
  const auto step = std::chrono::duration_cast<Clock::duration>(query_.interval);
  const auto phase = Clock::duration(static_cast<Clock::rep>(
      std::hash<std::string>{}(query_.serviceId + "\n" + query_.queryId + "\n" + query_.query.JSON) %
      static_cast<size_t>(step.count())));
  auto aligned = [&](Clock::time_point t) {
    const auto since = t.time_since_epoch() - phase;
    return Clock::time_point((since + step - Clock::duration(1)) / step * step + phase);
  };
  auto due = aligned(std::max(Clock::now(), lastEnd + query_.interval));
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (wake_.wait_until(lock, due, [&] { return stopping_; })) return;
    }
    const auto started = Clock::now();
    backend::TimeRange range;
    range.To = std::chrono::time_point_cast<backend::Time::duration>(started);
    range.From = append ? std::chrono::time_point_cast<backend::Time::duration>(lastEnd)
                        : range.To - std::chrono::duration_cast<backend::Time::duration>(query_.rangeLength);
    tracing::StartOptions spanOptions;
    spanOptions.kind = tracing::SpanKind::Client;
    spanOptions.attributes = {{"live.channel", path_}, {"service", query_.serviceId}, {"query", query_.queryId}};
    auto [spanCtx, span] = tracing::DefaultTracer()->Start(ctx, "live poll", spanOptions);
    backend::DataResponse resp = poll_(spanCtx, range);
    if (ctx.Done()) {
      span->End();
      return;
    }
    const bool ok = !resp.Error;
    CountPoll(query_.serviceId, query_.queryId, ok);
    if (ok) {
      span->End();
      lastEnd = started;
      delay = query_.interval;
      deliver(history.Next(resp.Frames));
    } else {
      span->SetStatus(tracing::StatusCode::Error, resp.Error.Message());
      span->End();
      deliverNotice(ErrorNoticePacket(resp.Error.Message()));
      delay = std::min<std::chrono::milliseconds>(delay * 2, maxDelay);
    }
    // Half an interval on rounds up to the next multiple, however long
    // the poll took (a poll later than that skips one).
    due = ok ? aligned(started + delay / 2) : started + delay;
  }
}

}  // namespace pluginclient::live
