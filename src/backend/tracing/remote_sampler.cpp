/*
 * Keeps a sampler in step with a strategy document fetched from a URL. A background thread calls
 * Poll at once and again after each pollInterval; Poll fetches the text, SamplerFromStrategy turns
 * it into a sampler, and the result replaces current_, which ShouldSample reads for every
 * decision. Until the first success the initial sampler answers. mu_ guards stop_ and
 * lastStrategy_; the fetch and the parse run without it, so a slow server does not hold up
 * sampling.
 */
#include "backend/tracing/remote_sampler.h"

#include <curl/curl.h>

#include <cmath>
#include <map>

#include "base/encoding.h"
#include "base/format.h"
#include "json/parse.h"

namespace tracing {
namespace {

constexpr size_t kMaxStrategyBytes = 1 << 20;

// Per-operation probabilities with a default, and a lower bound of traces
// per second that is sampled whatever the probability says.
class perOperationSampler final : public Sampler {
 public:
  perOperationSampler(SamplerPtr fallback, std::map<std::string, SamplerPtr, std::less<>> ops, double lowerBound)
      : fallback_(std::move(fallback)), ops_(std::move(ops)),
        lowerBound_(lowerBound > 0 ? std::make_shared<rateLimiter>(lowerBound) : nullptr) {}

  SamplingResult ShouldSample(const SamplingParameters& p) override {
    auto it = ops_.find(p.name);
    SamplingResult r = (it != ops_.end() ? it->second : fallback_)->ShouldSample(p);
    // The bound is consulted only after the probability has refused, so traces that were already
    // chosen take nothing from its allowance. lowerBound_ is null when the configured bound is
    // zero or less.
    if (r.decision != SamplingDecision::RecordAndSample && lowerBound_ && lowerBound_->take())
      r.decision = SamplingDecision::RecordAndSample;
    return r;
  }
  std::string Description() const override { return "PerOperationSampler{default:" + fallback_->Description() + "}"; }

 private:
  SamplerPtr fallback_;
  std::map<std::string, SamplerPtr, std::less<>> ops_;
  std::shared_ptr<rateLimiter> lowerBound_;
};

size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  // Returning fewer bytes than were offered makes libcurl stop with CURLE_WRITE_ERROR, which
  // HttpGet reports as an oversized answer. The limit is 1 << 20 = 1048576 bytes, tested before
  // the append so that body never grows beyond it.
  if (body->size() + size * n > kMaxStrategyBytes) return 0;
  body->append(data, size * n);
  return size * n;
}

}  // namespace

base::Result<std::string> HttpGet(const std::string& url, std::chrono::milliseconds timeout) {
  CURL* curl = curl_easy_init();
  if (!curl) return base::Error::New("cannot create an HTTP client");
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Without this option libcurl may use signals for timeouts, which does not suit a call made from
  // the poller thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The handle is freed before the results are examined, so none of the returns below has to do
  // it; curl_easy_strerror needs no handle.
  curl_easy_cleanup(curl);
  if (rc == CURLE_WRITE_ERROR) return base::Error::New("sampling strategy answer is too large");
  if (rc != CURLE_OK) return base::Errorf("sampling strategy request failed: %s", curl_easy_strerror(rc));
  if (status != 200) return base::Errorf("sampling strategy request failed with status %d", status);
  return body;
}

base::Result<SamplerPtr> SamplerFromStrategy(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return base::Errorf("invalid sampling strategy: %s", parsed.error().Message());
  const json::Value& doc = *parsed;
  if (!doc.isObject()) return base::Error::New("invalid sampling strategy: not an object");

  auto member = [](const json::Value* e, const char* key) -> const json::Value* {
    return e && e->isObject() ? e->find(key) : nullptr;
  };
  auto probability = [&](const json::Value* e, const char* key, double* out) -> bool {
    const json::Value* v = member(e, key);
    if (!v || !v->isNumber()) return false;
    *out = v->asNumber();
    return true;
  };

  // An operationSampling object wins over strategyType and the other members. One malformed entry
  // rejects the whole document, so Poll keeps the earlier sampler instead of installing a partial
  // one.
  if (const json::Value* ops = member(&doc, "operationSampling"); ops && ops->isObject()) {
    double def = 0, lower = 0;
    if (!probability(ops, "defaultSamplingProbability", &def))
      return base::Error::New("invalid sampling strategy: operationSampling without defaultSamplingProbability");
    probability(ops, "defaultLowerBoundTracesPerSecond", &lower);
    std::map<std::string, SamplerPtr, std::less<>> perOp;
    if (const json::Value* list = member(ops, "perOperationStrategies"); list && list->isArray()) {
      for (const json::Value& item : list->asArray()) {
        const json::Value* name = member(&item, "operation");
        double rate;
        if (!name || !name->isString() || !probability(member(&item, "probabilisticSampling"), "samplingRate", &rate))
          return base::Error::New("invalid sampling strategy: malformed per-operation strategy");
        perOp[name->asString()] = TraceIdRatioBased(rate);
      }
    }
    return SamplerPtr(std::make_shared<perOperationSampler>(TraceIdRatioBased(def), std::move(perOp), lower));
  }

  // strategyType as text, or as the number of the enumeration (0, 1).
  std::string type;
  if (const json::Value* st = member(&doc, "strategyType"); st && st->isString()) {
    type = st->asString();
  } else if (st && st->isNumber() && st->asNumber() == std::floor(st->asNumber())) {
    // Another whole number, such as 2, gives an empty type, and the choice then falls to whichever
    // member is present. An unknown text keeps its value instead and ends in the error at the
    // bottom.
    double num = st->asNumber();
    type = num == 0 ? "PROBABILISTIC" : num == 1 ? "RATE_LIMITING" : "";
  }
  if (type.empty()) {
    if (member(&doc, "probabilisticSampling")) type = "PROBABILISTIC";
    else if (member(&doc, "rateLimitingSampling")) type = "RATE_LIMITING";
  }
  double v;
  if (type == "PROBABILISTIC") {
    if (!probability(member(&doc, "probabilisticSampling"), "samplingRate", &v))
      return base::Error::New("invalid sampling strategy: probabilisticSampling.samplingRate missing");
    return TraceIdRatioBased(v);
  }
  if (type == "RATE_LIMITING") {
    if (!probability(member(&doc, "rateLimitingSampling"), "maxTracesPerSecond", &v))
      return base::Error::New("invalid sampling strategy: rateLimitingSampling.maxTracesPerSecond missing");
    return SamplerPtr(std::make_shared<rateLimiter>(v));
  }
  return base::Errorf("invalid sampling strategy: unknown strategy type %q", type);
}

RemoteSampler::RemoteSampler(RemoteSamplerOptions opts) : opts_(std::move(opts)) {
  if (!opts_.initialSampler) opts_.initialSampler = TraceIdRatioBased(0.001);
  if (!opts_.fetch) {
    auto timeout = opts_.fetchTimeout;
    opts_.fetch = [timeout](const std::string& url) { return HttpGet(url, timeout); };
  }
  // current_ must be set before the thread starts: stored afterwards, the initial sampler could
  // overwrite one that Poll had just installed.
  current_.store(opts_.initialSampler);
  poller_ = std::thread([this] { run(); });
}

RemoteSampler::~RemoteSampler() {
  {
    // Setting stop_ under mu_ closes the gap between the poller's test of stop_ and its sleep, in
    // which a notify would be lost. The join then waits for a Poll in progress, so destruction can
    // take as long as one fetch.
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (poller_.joinable()) poller_.join();
}

SamplingResult RemoteSampler::ShouldSample(const SamplingParameters& p) {
  return current_.load()->ShouldSample(p);
}

std::string RemoteSampler::Description() const {
  return "JaegerRemoteSampler{" + current_.load()->Description() + "}";
}

base::Error RemoteSampler::Poll() {
  std::string url = opts_.url + (opts_.url.find('?') == std::string::npos ? "?" : "&") +
                    "service=" + base::PercentEncode(opts_.serviceName, base::IsUnreservedURLByte);
  auto body = opts_.fetch(url);
  if (!body.ok()) return body.error();
  {
    std::lock_guard<std::mutex> g(mu_);
    if (*body == lastStrategy_) return {};  // unchanged: keep the sampler and its state
  }
  auto sampler = SamplerFromStrategy(*body);
  if (!sampler.ok()) return sampler.error();
  {
    std::lock_guard<std::mutex> g(mu_);
    // Remembered only after a successful parse, so a bad document is parsed and reported again on
    // the next poll rather than passing as unchanged.
    lastStrategy_ = *body;
  }
  current_.store(*sampler);
  updates_.fetch_add(1);
  return {};
}

void RemoteSampler::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    // Poll locks mu_ itself and std::mutex is not recursive, so keeping the lock here would
    // deadlock.
    lock.unlock();
    (void)Poll();  // a failed poll keeps the current strategy
    lock.lock();
    // The predicate ends the wait early once stop_ is set and ignores spurious wakeups.
    cv_.wait_for(lock, opts_.pollInterval, [&] { return stop_; });
  }
}

}  // namespace tracing
