// Health checks and metric collection.
#pragma once

#include <cstdint>
#include <string>

#include "backend/http_header.h"
#include "backend/plugin_context.h"

namespace backend {

// Plain carriers for the input and outcome of health checks and metric collection. The header
// methods keep no state of their own: they work on Headers through the free functions of the same
// names, qualified with the namespace because the unqualified name would find the member itself.
struct CheckHealthRequest {
  backend::PluginContext PluginContext;
  StringMap Headers;

  void SetHTTPHeader(std::string_view n, std::string_view v) { backend::SetHTTPHeader(Headers, n, v); }
  HTTPHeader GetHTTPHeaders() const { return backend::GetHTTPHeaders(Headers); }
  std::string GetHTTPHeader(std::string_view n) const { return backend::GetHTTPHeader(Headers, n); }
  void DeleteHTTPHeader(std::string_view n) { backend::DeleteHTTPHeader(Headers, n); }
};

enum class HealthStatus : int { UNKNOWN = 0, OK = 1, ERROR = 2 };
// "UNKNOWN", "OK", "ERROR", or the decimal number.
std::string HealthStatusString(HealthStatus s);

struct CheckHealthResult {
  // Starts as UNKNOWN, so a result that nobody filled in does not read as healthy.
  HealthStatus Status = HealthStatus::UNKNOWN;
  std::string Message;
  std::string JSONDetails;
};

struct CollectMetricsRequest {
  backend::PluginContext PluginContext;
};

struct CollectMetricsResult {
  std::string PrometheusMetrics;
};

}  // namespace backend
