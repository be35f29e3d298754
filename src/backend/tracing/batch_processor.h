// Collects finished spans in a bounded queue and exports them in batches
// from its own thread, so ending a span never waits for the network. When
// the queue is full new spans are dropped and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "backend/tracing/span_data.h"

namespace tracing {

struct BatchOptions {
  size_t maxQueueSize = 2048;
  size_t maxExportBatchSize = 512;
  std::chrono::milliseconds scheduleDelay{5000};
};

class BatchSpanProcessor final : public SpanProcessor {
 public:
  explicit BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts = {});
  ~BatchSpanProcessor() override;

  void OnEnd(SpanDataPtr span) override;
  // Exports everything queued so far; waits until done or ctx ends.
  base::Error ForceFlush(const base::Context& ctx) override;
  // Flushes, stops the worker and shuts the exporter down.
  base::Error Shutdown(const base::Context& ctx) override;

  uint64_t Dropped() const { return dropped_.load(); }
  uint64_t Exported() const { return exported_.load(); }

 private:
  void run();
  void exportBatch(std::vector<SpanDataPtr>& batch);

  std::shared_ptr<SpanExporter> exporter_;
  BatchOptions opts_;
  std::mutex mu_;  // guards queue_, flushRequested_, flushDone_, stop_
  std::condition_variable wake_;
  std::condition_variable flushed_;
  std::deque<SpanDataPtr> queue_;
  uint64_t flushRequested_ = 0;
  uint64_t flushDone_ = 0;
  bool stop_ = false;
  bool stopped_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> exported_{0};
  base::Error lastError_;  // guarded by mu_
  std::thread worker_;
};

}  // namespace tracing
