// Dry runs: a query runs the whole query path (plan, macros, variables,
// parameter expressions, authentication, middlewares, the first page of a
// paged definition) and stops where its request would reach the upstream
// layer; the request, with the service's secrets masked, is recorded
// instead of sent. Nothing reaches the network or the response cache.
//
//   POST /dry-run   {"refId":"A","timeRange":{"from":<ms>,"to":<ms>},
//                    "intervalMs":1000,"maxDataPoints":1000,"query":{<query model>}}
//   200             {"requests":[{"method":"GET","url":"...",
//                     "headers":[{"name":"...","value":"..."}],"body":"..."}],
//                    "error":"...","errorSource":"..."}
// "error" (and "errorSource") say why the query stopped before any
// request was made; "body" is left out for a request without one.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/resource/httpadapter/http.h"
#include "base/context.h"
#include "base/error.h"
#include "sdk/pluginspec/pluginclient/client.h"
#include "sdk/pluginspec/pluginclient/router.h"

namespace pluginclient {

// A request as it would have been sent, secrets masked.
struct RecordedRequest {
  std::string method, url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

// Collects the requests of one dry run; shared through the call's context.
class RequestRecorder {
 public:
  void Record(RecordedRequest r);
  std::vector<RecordedRequest> Requests() const;

 private:
  mutable std::mutex mu_;  // guards requests_
  std::vector<RecordedRequest> requests_;
};

// The context of a dry run: every request is recorded, none is sent.
base::Context WithRequestRecorder(const base::Context& ctx, std::shared_ptr<RequestRecorder> recorder);
// The dry run's recorder; nullptr for a real call.
RequestRecorder* RequestRecorderFrom(const base::Context& ctx);

// The outcome of a request a dry run stopped: "request not sent (dry run)".
const base::Error& ErrNotSent();

// POST /dry-run.
void HandleDryRun(const Client& client, httpadapter::ResponseWriter& w, const httpadapter::Request& r,
                  const RouteParams& params);

}  // namespace pluginclient
