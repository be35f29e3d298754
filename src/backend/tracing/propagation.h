// Text-map propagation of span contexts and baggage through call metadata
// (W3C Trace Context, W3C Baggage, Jaeger, and a composite of several).
// Carrier keys are lower case, as gRPC metadata keys are.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace tracing {

class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  virtual std::optional<std::string_view> Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string_view value) = 0;
  virtual std::vector<std::string> Keys() const = 0;
};

// A carrier over a std::map owned by the caller; Set lower-cases keys.
class MapCarrier final : public TextMapCarrier {
 public:
  explicit MapCarrier(std::map<std::string, std::string>& m) : m_(&m) {}
  std::optional<std::string_view> Get(std::string_view key) const override;
  void Set(std::string_view key, std::string_view value) override;
  std::vector<std::string> Keys() const override;

 private:
  std::map<std::string, std::string>* m_;
};

// A read-only carrier over incoming call metadata already copied into a
// multimap with lower-case keys (the first value of a key counts).
class MultimapCarrier final : public TextMapCarrier {
 public:
  explicit MultimapCarrier(const std::multimap<std::string, std::string>& m) : m_(&m) {}
  std::optional<std::string_view> Get(std::string_view key) const override {
    auto it = m_->find(std::string(key));
    if (it == m_->end()) return std::nullopt;
    return std::string_view(it->second);
  }
  void Set(std::string_view, std::string_view) override {}
  std::vector<std::string> Keys() const override {
    std::vector<std::string> keys;
    for (const auto& [k, v] : *m_)
      if (keys.empty() || keys.back() != k) keys.push_back(k);
    return keys;
  }

 private:
  const std::multimap<std::string, std::string>* m_;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void Inject(const base::Context& ctx, TextMapCarrier& carrier) const = 0;
  // Returns ctx enriched with what the carrier holds; ctx unchanged when
  // the carrier holds nothing valid.
  virtual base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const = 0;
  virtual std::vector<std::string> Fields() const = 0;
  virtual std::string Name() const = 0;
};

using PropagatorPtr = std::shared_ptr<const TextMapPropagator>;

PropagatorPtr TraceContextPropagator();  // traceparent, tracestate
PropagatorPtr BaggagePropagator();       // baggage
PropagatorPtr JaegerPropagator();        // uber-trace-id, uberctx-*
PropagatorPtr CompositePropagator(std::vector<PropagatorPtr> parts);

// Percent-encoding used for baggage values (exposed for tests).
std::string PercentEncodeBaggage(std::string_view s);
// False on a malformed escape.
bool PercentDecode(std::string_view s, std::string* out);

}  // namespace tracing
