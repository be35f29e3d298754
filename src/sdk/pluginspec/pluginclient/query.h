// The incoming query: what the query editor sent for one panel query.
// Not to be confused with a query definition of the spec.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framing/macros/macros.h"
#include "json/value.h"

namespace pluginclient {

// Parameter values keyed by parameter key.
using ParamValues = std::map<std::string, json::Value, std::less<>>;
// Data source variable values keyed by variable id.
using Variables = std::map<std::string, std::string, std::less<>>;

struct Query {
  // Copied from the host's query after decoding (never read from JSON).
  std::string RefId;
  macros::TimeRange TimeRange;
  int64_t IntervalNanos = 0;
  int64_t MaxDataPoints = 0;
  // The query's JSON members.
  std::string QueryType;  // "queryType": query definition id
  std::string ServiceId;  // "serviceId"
  ParamValues Params;     // "params"
  std::vector<std::string> FieldsFilter;  // "fieldsFilter"
  bool EmptyFields = false;               // "emptyFields"
  // "live": true, or {"interval": "30s"} to be polled less often than the
  // definition's live interval; false, null or absent: not live.
  bool Live = false;
  std::string LiveInterval;
};

// Decodes the query JSON leniently; empty or blank text reads as {}. The
// error is the decoder's message.
base::Result<Query> DecodeQuery(std::string_view json);

}  // namespace pluginclient
