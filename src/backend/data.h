// Queries and their answers: the data request types, per-query responses
// with frames, status and error source, and the chunked-data writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/http_header.h"
#include "backend/plugin_context.h"
#include "backend/status.h"
#include "base/context.h"
#include "base/error.h"
#include "data/frame.h"

namespace backend {

struct TimeRange {
  Time From{};
  Time To{};
  std::chrono::nanoseconds Duration() const { return To - From; }
};

struct DataQuery {
  std::string RefID;
  std::string QueryType;
  int64_t MaxDataPoints = 0;
  std::chrono::nanoseconds Interval{0};
  backend::TimeRange TimeRange;
  std::string JSON;  // raw JSON, the query model
};

enum class DataFrameFormat : int32_t { ARROW = 0, JSON = 1 };

struct QueryDataRequest {
  backend::PluginContext PluginContext;
  StringMap Headers;
  std::vector<DataQuery> Queries;
  DataFrameFormat Format = DataFrameFormat::ARROW;

  void SetHTTPHeader(std::string_view n, std::string_view v) { backend::SetHTTPHeader(Headers, n, v); }
  HTTPHeader GetHTTPHeaders() const { return backend::GetHTTPHeaders(Headers); }
  std::string GetHTTPHeader(std::string_view n) const { return backend::GetHTTPHeader(Headers, n); }
  void DeleteHTTPHeader(std::string_view n) { backend::DeleteHTTPHeader(Headers, n); }
};

struct QueryChunkedDataRequest : QueryDataRequest {};

struct DataResponse {
  data::Frames Frames;
  bool HasFrames = false;  // the frame list exists (written even when empty)
  base::Error Error;
  backend::Status Status;
  std::string ErrorSource;  // "plugin", "downstream" or empty

  DataResponse() = default;
  explicit DataResponse(data::Frames frames) : Frames(std::move(frames)), HasFrames(true) {}
  // Neither error nor frames.
  bool Empty() const { return !Error && !HasFrames && Frames.empty(); }
  // Writes to JSON and reads back; an empty response when writing fails.
  DataResponse DeepCopy() const;
};

// An error response with this status and error (source from the error).
DataResponse ErrDataResponse(Status status, const std::string& message);
DataResponse ErrorResponseWithErrorSource(const base::Error& err);

using Responses = std::map<std::string, DataResponse>;

struct QueryDataResponse {
  backend::Responses Responses;
  DataFrameFormat Format = DataFrameFormat::ARROW;  // never serialised

  QueryDataResponse DeepCopy() const;
};
using QueryDataResponsePtr = std::shared_ptr<QueryDataResponse>;
inline QueryDataResponsePtr NewQueryDataResponse() { return std::make_shared<QueryDataResponse>(); }

// Streams frames and errors of a chunked query back to the host.
class ChunkedDataWriter {
 public:
  virtual ~ChunkedDataWriter() = default;
  virtual base::Error WriteFrame(const base::Context& ctx, const std::string& refID, const std::string& frameID,
                                 const data::FramePtr& frame) = 0;
  virtual base::Error WriteError(const base::Context& ctx, const std::string& refID, Status status,
                                 const base::Error& err) = 0;
};

}  // namespace backend
