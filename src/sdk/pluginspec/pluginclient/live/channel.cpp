/*
 * Polls one live query on behalf of all streams subscribed to it. Each stream sits in its own Run
 * loop; whichever finds a poll due and none running makes it, and pollOnce queues the outcome for
 * each subscriber. The streams then send from their own queues without holding mu_, so a slow
 * receiver does not block the others. mu_ guards subscribers, schedule and stop state, and the
 * functions ending in Locked expect it to be held.
 */
#include "sdk/pluginspec/pluginclient/live/channel.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "backend/tracing/global.h"
#include "sdk/pluginspec/pluginclient/live/live_metrics.h"

namespace pluginclient::live {

namespace {

// The phase of a channel's poll grid comes from the request itself:
// channels of the same interval making the same request poll at the same
// moments and share it upstream, while different requests spread over the
// interval instead of all leaving at once.
std::chrono::system_clock::duration phaseOf(const LiveQuery& q, std::chrono::system_clock::duration step) {
  // Avoids a modulo by zero below.
  if (step.count() <= 0) return {};
  size_t h = std::hash<std::string>{}(q.serviceId + "\n" + q.queryId + "\n" + q.query.JSON);
  return std::chrono::system_clock::duration(
      static_cast<std::chrono::system_clock::rep>(h % static_cast<size_t>(step.count())));
}

}  // namespace

// The initializers read query_ and step_, so those members must be declared before the ones
// computed from them. The floor of one millisecond keeps aligned from dividing by zero.
Channel::Channel(std::string path, LiveQuery query, PollFunc poll)
    : path_(std::move(path)),
      query_(std::move(query)),
      poll_(std::move(poll)),
      step_(std::chrono::duration_cast<Clock::duration>(
          std::max<std::chrono::milliseconds>(query_.interval, std::chrono::milliseconds(1)))),
      phase_(phaseOf(query_, step_)),
      history_(query_.mode),
      lastEnd_(query_.answeredUntil),
      delay_(query_.interval) {
  history_.StartAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(lastEnd_.time_since_epoch()).count());
  // The first poll comes at least one interval after the first answer.
  due_ = aligned(std::max(Clock::now(), lastEnd_ + query_.interval));
}

// Rounds up to the next grid point, phase_ plus a multiple of step_. With step 10 and phase 3, 25
// becomes (22 + 9) / 10 * 10 + 3 = 33, and 33 stays 33.
Channel::Clock::time_point Channel::aligned(Clock::time_point t) const {
  const auto since = t.time_since_epoch() - phase_;
  return Clock::time_point((since + step_ - Clock::duration(1)) / step_ * step_ + phase_);
}

bool Channel::Stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

// The first reason wins; later calls only wake the waiters again. cancelPoll_ runs under mu_, so
// nothing it calls synchronously may lock mu_.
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
    // A stopping channel takes no new stream and answers with an empty reason.
    if (stopping_) return "";
    subscribers_.push_back(sub);
  }
  auto self = shared_from_this();
  // The callback owns the channel and the subscriber, so both are still there whenever it fires.
  auto onCancel = ctx.OnCancel([self, sub] {
    std::lock_guard<std::mutex> lock(self->mu_);
    sub->cancelled = true;
    self->wake_.notify_all();
  });
  std::string reason;
  std::deque<std::string> batch;
  while (reason.empty()) {
    std::optional<base::Context> pollCtx;
    {
      std::unique_lock<std::mutex> lock(mu_);
      auto ready = [&] {
        return !sub->packets.empty() || sub->cancelled || stopping_ || (!polling_ && Clock::now() >= due_);
      };
      while (!ready()) {
        // While another stream polls, due_ may already have passed, and a timed wait would spin;
        // the end of the poll wakes this one.
        if (polling_) wake_.wait(lock);
        else wake_.wait_until(lock, due_);
      }
      if (sub->cancelled) {
        reason = "cancelled";
        break;
      }
      // Queued packets go before the stop, so a stopping channel still sends what was delivered.
      // Cancellation, tested above, drops them.
      if (!sub->packets.empty()) {
        batch.swap(sub->packets);
      } else if (stopping_) {
        reason = stopReason_;
        break;
      } else {
        // This stream makes the poll; its end cuts the poll short.
        auto [c, cancel] = ctx.WithCancel();
        pollCtx = c;
        cancelPoll_ = cancel;
        // Set under the same lock as the test in ready, so two streams cannot take the same poll.
        polling_ = true;
      }
    }
    if (pollCtx) {
      pollOnce(*pollCtx);
      continue;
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
  // The callback locks mu_, so it is released before this thread takes that lock.
  onCancel.reset();
  std::lock_guard<std::mutex> lock(mu_);
  subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), sub), subscribers_.end());
  // The last stream to leave stops the channel for good as far as Run is concerned: a later call
  // returns at once.
  if (subscribers_.empty()) stopLocked("no streams left");
  return reason;
}

void Channel::deliverLocked(std::vector<FramePacket> packets) {
  for (const auto& sub : subscribers_)
    for (auto& p : packets)
      if (const std::string* bytes = sub->view.Pick(p)) sub->packets.push_back(*bytes);
}

void Channel::deliverNoticeLocked(const std::string& packet) {
  for (const auto& sub : subscribers_) {
    sub->view.Forget();
    sub->packets.push_back(packet);
  }
}

void Channel::pollOnce(const base::Context& ctx) {
  const bool append = query_.mode == Mode::Append;
  const auto started = Clock::now();
  backend::TimeRange range;
  {
    std::lock_guard<std::mutex> lock(mu_);
    range.To = std::chrono::time_point_cast<backend::Time::duration>(started);
    // Append polls start where the last good one ended: after 10:00:00, a poll at 10:00:05 asks
    // for those five seconds. A failed poll leaves lastEnd_ alone, so the next one covers the gap.
    range.From = append ? std::chrono::time_point_cast<backend::Time::duration>(lastEnd_)
                        : range.To - std::chrono::duration_cast<backend::Time::duration>(query_.rangeLength);
  }
  tracing::StartOptions spanOptions;
  spanOptions.kind = tracing::SpanKind::Client;
  spanOptions.attributes = {{"live.channel", path_}, {"service", query_.serviceId}, {"query", query_.queryId}};
  auto [spanCtx, span] = tracing::DefaultTracer()->Start(ctx, "live poll", spanOptions);
  backend::DataResponse resp = poll_(spanCtx, range);
  const bool cut = ctx.Done();
  const bool ok = !resp.Error;
  if (!cut && !ok) span->SetStatus(tracing::StatusCode::Error, resp.Error.Message());
  span->End();
  std::lock_guard<std::mutex> lock(mu_);
  // Cleared even for a poll cut short; otherwise the other streams would wait for its end forever.
  polling_ = false;
  cancelPoll_ = nullptr;
  wake_.notify_all();
  // A cut poll is no failure of the query: no count, notice or backoff. due_ stays in the past, so
  // a remaining stream can poll at once.
  if (cut) return;
  CountPoll(query_.serviceId, query_.queryId, ok);
  if (ok) {
    lastEnd_ = started;
    delay_ = query_.interval;
    deliverLocked(history_.Next(resp.Frames));
    // Half an interval on rounds up to the next grid point, however long
    // the poll took (a poll later than that skips one).
    due_ = aligned(started + delay_ / 2);
  } else {
    deliverNoticeLocked(ErrorNoticePacket(resp.Error.Message()));
    const auto maxDelay = std::max<std::chrono::milliseconds>(query_.interval, kMaxBackoff);
    // With an interval of 5 s, failures wait 10 s, then 20 s, up to the cap, which is never below
    // the interval. These retries leave the grid; the next success returns to it.
    delay_ = std::min<std::chrono::milliseconds>(delay_ * 2, maxDelay);
    due_ = started + delay_;
  }
}

}  // namespace pluginclient::live
