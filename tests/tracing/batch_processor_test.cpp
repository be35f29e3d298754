/*
 * Follows finished spans from a tracer through the batching processor to an exporter. Two tests
 * use an exporter that blocks until released, to show that ending spans never waits for it and
 * that Shutdown gives up at its deadline. The third uses a collecting exporter to check sampling
 * and parent links. Results are read after Shutdown, which drains the queue.
 */
#include "backend/tracing/batch_processor.h"

#include <gtest/gtest.h>

#include <future>

#include "backend/tracing/context.h"
#include "backend/tracing/sdk.h"

namespace tracing {
namespace {

// Blocks every export until released, like a collector that hangs.
class stuckExporter final : public SpanExporter {
 public:
  base::Error Export(std::vector<SpanDataPtr>& batch) override {
    std::unique_lock<std::mutex> l(mu);
    ++calls;
    // Waiting gives up the mutex, so Release can take it while an export hangs. Once released is
    // set, later exports pass straight through.
    cv.wait(l, [&] { return released; });
    exported += batch.size();
    return {};
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int calls = 0;
  size_t exported = 0;
};

TEST(BatchSpanProcessor, FullQueueDropsInsteadOfBlocking) {
  auto exporter = std::make_shared<stuckExporter>();
  auto processor = std::make_shared<BatchSpanProcessor>(
      exporter, BatchOptions{8, 4, std::chrono::milliseconds(10)});
  auto provider = std::make_shared<SdkTracerProvider>(AlwaysSample(), processor, Resource{});
  auto tracer = provider->GetTracer("t");
  // The worker takes a batch and hangs in Export; the queue then fills.
  auto ended = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) tracer->Start(base::Context::Background(), "s").span->End();
  });
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "ending spans blocked";
  EXPECT_GT(processor->Dropped(), 0u);
  // At most 8 spans fit in the queue and 4 in the batch held by the worker, so at least 88 of the
  // 100 must be dropped.
  EXPECT_LE(100 - processor->Dropped(), 8u + 4u);
  exporter->Release();
  EXPECT_FALSE(provider->Shutdown(base::Context::Background()));
  // Each span must be either exported or counted as dropped; a difference would mean one was lost
  // silently or counted twice.
  EXPECT_EQ(exporter->exported + processor->Dropped(), 100u);
}

TEST(BatchSpanProcessor, ShutdownHonoursDeadline) {
  auto exporter = std::make_shared<stuckExporter>();
  BatchSpanProcessor processor(exporter, BatchOptions{8, 4, std::chrono::milliseconds(10)});
  auto data = std::make_unique<SpanData>();
  processor.OnEnd(std::move(data));
  // The exporter is still stuck when the 100 ms run out, so Shutdown can only return through the
  // deadline.
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::milliseconds(100));
  base::Error err = processor.Shutdown(ctx);
  cancel();
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded()));
  exporter->Release();  // lets the destructor join the worker
}

TEST(SdkTracer, RecordsOnlySampledAndKeepsParentage) {
  struct collect : SpanExporter {
    base::Error Export(std::vector<SpanDataPtr>& b) override {
      // A root is recorded by its bare name, a child as "child<-" plus its parent's span ID in
      // hex.
      for (auto& s : b) names.push_back(s->name + (s->parentSpanId.IsValid() ? "<-" + s->parentSpanId.Hex() : ""));
      return {};
    }
    std::vector<std::string> names;
  };
  auto exporter = std::make_shared<collect>();
  auto provider = std::make_shared<SdkTracerProvider>(
      ParentBased(AlwaysSample()), std::make_shared<BatchSpanProcessor>(exporter), Resource{});
  auto tracer = provider->GetTracer("t");
  auto root = tracer->Start(base::Context::Background(), "root");
  auto child = tracer->Start(root.ctx, "child");
  EXPECT_EQ(child.span->GetSpanContext().traceId, root.span->GetSpanContext().traceId);
  child.span->SetStatus(StatusCode::Error, "bad");
  child.span->SetStatus(StatusCode::Unset);  // never clears a status
  child.span->End();
  child.span->End();  // second End does nothing
  root.span->End();

  SpanContext unsampled;
  unsampled.traceId = TraceId::Random();
  unsampled.spanId = SpanId::Random();
  // The remote parent has valid IDs but no sampled flag. ParentBased follows that decision, so
  // AlwaysSample, which applies to roots, does not record this span.
  auto dropped = tracer->Start(ContextWithRemoteSpanContext(base::Context::Background(), unsampled), "dropped");
  EXPECT_FALSE(dropped.span->IsRecording());
  dropped.span->End();

  ASSERT_FALSE(provider->Shutdown(base::Context::Background()));
  ASSERT_EQ(exporter->names.size(), 2u);
  // Spans are exported in the order they ended, so the child comes before its root.
  EXPECT_EQ(exporter->names[0], "child<-" + root.span->GetSpanContext().spanId.Hex());
  EXPECT_EQ(exporter->names[1], "root");
}

}  // namespace
}  // namespace tracing
