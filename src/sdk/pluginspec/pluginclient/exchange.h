// What one request exchange hands back to the query path: the outcome of a
// send, a successful exchange ready to frame, and the fetch function that
// pagination and single requests share.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "backend/data.h"
#include "backend/httpclient/httpclient.h"
#include "base/context.h"
#include "base/result.h"
#include "data/frame.h"

namespace pluginclient {

// One sent request and what came back. Exactly one of response/err is set
// when a request was made; request is absent when none could be built.
struct FetchOutcome {
  std::optional<httpclient::Request> request;
  // request's URL as shown (secrets masked), when the sender made it.
  std::string shownURL;
  std::optional<httpclient::Response> response;
  base::Error err;
  std::optional<std::chrono::milliseconds> cacheAge;  // the answer came from the response cache
  // The answer as the response cache keeps it (see upstream::Upstream::Answer),
  // and whether the layer above the cache answered instead of it.
  std::string cacheKey;
  std::optional<std::chrono::steady_clock::time_point> cachedAt;
  bool answeredAbove = false;
};

// A successful exchange.
struct fetchResult {
  std::string body;
  httpclient::Response response;
  httpclient::Request request;
  std::string urlString;
  std::optional<std::chrono::milliseconds> cacheAge;
};

// An error response or a value.
template <class T>
using OrResponse = std::variant<T, backend::DataResponse>;

using FetchFunc = std::function<FetchOutcome(const base::Context&)>;

// A successful exchange and the frames made from its answer.
using FramedFetch = std::pair<fetchResult, data::Frames>;

}  // namespace pluginclient
