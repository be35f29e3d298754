#include "backend/tracing/remote_sampler.h"

#include <curl/curl.h>

#include <map>
#include <simdjson.h>

#include "base/format.h"

namespace tracing {
namespace {

constexpr size_t kMaxStrategyBytes = 1 << 20;

std::string urlEncode(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
  return out;
}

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
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc == CURLE_WRITE_ERROR) return base::Error::New("sampling strategy answer is too large");
  if (rc != CURLE_OK) return base::Errorf("sampling strategy request failed: %s", curl_easy_strerror(rc));
  if (status != 200) return base::Errorf("sampling strategy request failed with status %d", status);
  return body;
}

base::Result<SamplerPtr> SamplerFromStrategy(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto err = parser.parse(json.data(), json.size()).get(doc))
    return base::Errorf("invalid sampling strategy: %s", simdjson::error_message(err));
  if (!doc.is_object()) return base::Error::New("invalid sampling strategy: not an object");

  auto probability = [](simdjson::dom::element e, const char* key, double* out) -> bool {
    double v;
    if (e[key].get_double().get(v)) {
      int64_t i;
      if (e[key].get_int64().get(i)) return false;
      v = static_cast<double>(i);
    }
    *out = v;
    return true;
  };

  simdjson::dom::element ops;
  if (!doc["operationSampling"].get(ops) && ops.is_object()) {
    double def = 0, lower = 0;
    if (!probability(ops, "defaultSamplingProbability", &def))
      return base::Error::New("invalid sampling strategy: operationSampling without defaultSamplingProbability");
    probability(ops, "defaultLowerBoundTracesPerSecond", &lower);
    std::map<std::string, SamplerPtr, std::less<>> perOp;
    simdjson::dom::array list;
    if (!ops["perOperationStrategies"].get(list)) {
      for (auto item : list) {
        std::string_view name;
        double rate;
        simdjson::dom::element ps;
        if (item["operation"].get(name) || item["probabilisticSampling"].get(ps) || !probability(ps, "samplingRate", &rate))
          return base::Error::New("invalid sampling strategy: malformed per-operation strategy");
        perOp[std::string(name)] = TraceIdRatioBased(rate);
      }
    }
    return SamplerPtr(std::make_shared<perOperationSampler>(TraceIdRatioBased(def), std::move(perOp), lower));
  }

  // strategyType as text, or as the number of the enumeration (0, 1).
  std::string type;
  std::string_view st;
  int64_t num;
  if (!doc["strategyType"].get(st)) type = std::string(st);
  else if (!doc["strategyType"].get_int64().get(num)) type = num == 0 ? "PROBABILISTIC" : num == 1 ? "RATE_LIMITING" : "";
  simdjson::dom::element sub;
  if (type.empty()) {
    if (!doc["probabilisticSampling"].get(sub)) type = "PROBABILISTIC";
    else if (!doc["rateLimitingSampling"].get(sub)) type = "RATE_LIMITING";
  }
  double v;
  if (type == "PROBABILISTIC") {
    if (doc["probabilisticSampling"].get(sub) || !probability(sub, "samplingRate", &v))
      return base::Error::New("invalid sampling strategy: probabilisticSampling.samplingRate missing");
    return TraceIdRatioBased(v);
  }
  if (type == "RATE_LIMITING") {
    if (doc["rateLimitingSampling"].get(sub) || !probability(sub, "maxTracesPerSecond", &v))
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
  current_.store(opts_.initialSampler);
  poller_ = std::thread([this] { run(); });
}

RemoteSampler::~RemoteSampler() {
  {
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
                    "service=" + urlEncode(opts_.serviceName);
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
    lastStrategy_ = *body;
  }
  current_.store(*sampler);
  updates_.fetch_add(1);
  return {};
}

void RemoteSampler::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    lock.unlock();
    (void)Poll();  // a failed poll keeps the current strategy
    lock.lock();
    cv_.wait_for(lock, opts_.pollInterval, [&] { return stop_; });
  }
}

}  // namespace tracing
