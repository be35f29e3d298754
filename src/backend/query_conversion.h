// Reading conversion objects as query requests and writing converted
// queries back as objects.
#pragma once

#include <vector>

#include "backend/admission.h"
#include "backend/data.h"
#include "base/result.h"
#include "json/value.h"

namespace backend {

// Every object must be "application/json" ("unsupported content type %s")
// holding a query request ("unmarshal: %w"); each gets the request's plugin
// context.
base::Result<std::vector<QueryDataRequest>> QueryRequestsFromObjects(const ConversionRequest& req);
// A converted query as a JSON object ("marshal: %w" on failure).
base::Result<RawObject> QueryToRawObject(const json::Value& query);

// The JSON form of a query request: {"headers":{...},"queries":[{"refId",
// "queryType","maxDataPoints","intervalMs","timeRange":{"from","to"}, and
// the query model members}]}; member names match without regard to case.
base::Result<QueryDataRequest> QueryDataRequestFromJSON(std::string_view text);

}  // namespace backend
