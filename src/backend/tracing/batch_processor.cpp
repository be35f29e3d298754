/*
 * Queues finished spans and exports them from one worker thread. OnEnd fills the queue; the worker
 * drains it when a batch is full, the delay has passed, or a flush or stop is requested. Flush
 * callers take numbered tickets and wait until the worker reports that number done. One mutex
 * guards the queue and this state, but is released during exports.
 */
#include "backend/tracing/batch_processor.h"

namespace tracing {

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts)
    : exporter_(std::move(exporter)), opts_(opts) {
  // A zero queue size would drop every span, and a zero batch size would keep the worker looping
  // without removing any. With a queue of 100 and a batch of 512, the batch becomes 100, so the
  // wake-up size can be reached.
  if (opts_.maxQueueSize == 0) opts_.maxQueueSize = 1;
  if (opts_.maxExportBatchSize == 0 || opts_.maxExportBatchSize > opts_.maxQueueSize)
    opts_.maxExportBatchSize = opts_.maxQueueSize;
  worker_ = std::thread([this] { run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void BatchSpanProcessor::OnEnd(SpanDataPtr span) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stop_ || queue_.size() >= opts_.maxQueueSize) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back(std::move(span));
    // Equality signals once as the queue grows to the batch size, not again for each later span.
    wake = queue_.size() == opts_.maxExportBatchSize;
  }
  if (wake) wake_.notify_one();
}

void BatchSpanProcessor::exportBatch(std::vector<SpanDataPtr>& batch) {
  if (batch.empty()) return;
  base::Error err = exporter_ ? exporter_->Export(batch) : base::Error();
  if (!err) exported_.fetch_add(batch.size(), std::memory_order_relaxed);
  std::lock_guard<std::mutex> g(mu_);
  lastError_ = err;
  batch.clear();
}

void BatchSpanProcessor::run() {
  std::vector<SpanDataPtr> batch;
  std::unique_lock<std::mutex> lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + opts_.scheduleDelay;
  for (;;) {
    wake_.wait_until(lock, deadline, [&] {
      return stop_ || flushRequested_ != flushDone_ || queue_.size() >= opts_.maxExportBatchSize;
    });
    bool timeUp = std::chrono::steady_clock::now() >= deadline;
    bool flushing = stop_ || flushRequested_ != flushDone_;
    // Remembers the ticket seen before exporting. If this is 3 and a caller takes ticket 4 during
    // an export, only 3 is reported done; 4 differs from flushDone_, so the next wait returns at
    // once.
    uint64_t flushTarget = flushRequested_;
    // Export full batches, and everything on a flush, a stop or when the
    // schedule delay has passed.
    while (!queue_.empty() && (flushing || timeUp || queue_.size() >= opts_.maxExportBatchSize)) {
      size_t n = std::min(queue_.size(), opts_.maxExportBatchSize);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // Lets OnEnd keep queuing during a slow export. exportBatch also locks mu_ itself, so
      // holding it here would deadlock.
      lock.unlock();
      exportBatch(batch);
      lock.lock();
    }
    // Moves only once the deadline has passed, so exports of full batches do not postpone the
    // timed one.
    if (timeUp) deadline = std::chrono::steady_clock::now() + opts_.scheduleDelay;
    if (flushing && flushTarget != flushDone_) {
      flushDone_ = flushTarget;
      flushed_.notify_all();
    }
    if (stop_ && queue_.empty()) {
      stopped_ = true;
      flushed_.notify_all();
      return;
    }
  }
}

base::Error BatchSpanProcessor::ForceFlush(const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopped_) return {};
  uint64_t ticket = ++flushRequested_;
  wake_.notify_one();
  auto deadline = ctx.Deadline();
  auto done = [&] { return flushDone_ >= ticket || stopped_; };
  if (deadline) {
    if (!flushed_.wait_until(lock, *deadline, done)) return base::ErrDeadlineExceeded();
  } else {
    flushed_.wait(lock, done);
  }
  return lastError_;
}

base::Error BatchSpanProcessor::Shutdown(const base::Context& ctx) {
  base::Error err;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (stop_) return {};
    stop_ = true;
    wake_.notify_one();
    auto deadline = ctx.Deadline();
    if (deadline) {
      if (!flushed_.wait_until(lock, *deadline, [&] { return stopped_; }))
        err = base::ErrDeadlineExceeded();
    } else {
      flushed_.wait(lock, [&] { return stopped_; });
    }
    // An export error is reported only when the wait itself succeeded.
    if (!err) err = lastError_;
  }
  // Past the deadline the worker is still exporting (bounded by the
  // exporter's own time-out); the destructor joins it.
  if (err && base::Is(err, base::ErrDeadlineExceeded())) return err;
  if (worker_.joinable()) worker_.join();
  if (exporter_) {
    base::Error e = exporter_->Shutdown();
    if (!err) err = e;
  }
  return err;
}

}  // namespace tracing
