// A sampler whose strategy is polled from a sampling-strategy server
// (GET <url>?service=<name>, JSON answer). Until the first good answer the
// initial sampler decides; a failed poll keeps the current strategy.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "backend/tracing/sampler.h"
#include "base/result.h"

namespace tracing {

struct RemoteSamplerOptions {
  std::string serviceName;
  std::string url;
  SamplerPtr initialSampler;
  std::chrono::milliseconds pollInterval{60000};
  std::chrono::milliseconds fetchTimeout{5000};
  // Replaces the HTTP fetch (tests); returns the response body.
  std::function<base::Result<std::string>(const std::string& url)> fetch;
};

class RemoteSampler final : public Sampler {
 public:
  explicit RemoteSampler(RemoteSamplerOptions opts);
  ~RemoteSampler() override;

  SamplingResult ShouldSample(const SamplingParameters& p) override;
  std::string Description() const override;

  // Polls once now; returns the error of a failed poll.
  base::Error Poll();
  uint64_t Updates() const { return updates_.load(); }

 private:
  void run();

  RemoteSamplerOptions opts_;
  std::atomic<std::shared_ptr<Sampler>> current_;
  std::string lastStrategy_;  // raw text of the strategy in use; guarded by mu_
  std::atomic<uint64_t> updates_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread poller_;
};

// Builds a sampler from a strategy document (exposed for tests).
base::Result<SamplerPtr> SamplerFromStrategy(std::string_view text);

// GET over HTTP with a time-out and a 1 MiB limit on the answer.
base::Result<std::string> HttpGet(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace tracing
