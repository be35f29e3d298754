// Frame metadata and its records. JSON keys are fixed; see config_json.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/field_config.h"
#include "json/value.h"

namespace data {

using FrameType = std::string;
inline constexpr const char* kFrameTypeTimeSeriesWide = "timeseries-wide";
inline constexpr const char* kFrameTypeTimeSeriesLong = "timeseries-long";
inline constexpr const char* kFrameTypeTimeSeriesMany = "timeseries-many";
inline constexpr const char* kFrameTypeTimeSeriesMulti = "timeseries-multi";
inline constexpr const char* kFrameTypeNumericWide = "numeric-wide";
inline constexpr const char* kFrameTypeNumericLong = "numeric-long";
inline constexpr const char* kFrameTypeNumericMulti = "numeric-multi";
inline constexpr const char* kFrameTypeLogLines = "log-lines";

bool IsKnownType(const FrameType& t);
bool IsTimeSeries(const FrameType& t);
bool IsNumeric(const FrameType& t);
bool IsLogs(const FrameType& t);
// "timeseries", "numeric" or "".
std::string Kind(const FrameType& t);

struct FrameTypeVersion {
  uint32_t Major = 0;
  uint32_t Minor = 0;
  std::string String() const;  // "0.1"
  bool IsZero() const { return Major == 0 && Minor == 0; }
  friend bool operator==(const FrameTypeVersion&, const FrameTypeVersion&) = default;
};
inline constexpr FrameTypeVersion kFrameTypeVersion01{0, 1};

// A statistic: all FieldConfig members at its top level, then "value".
struct QueryStat : FieldConfig {
  double Value = 0;  // "value", always written
  QueryStat& SetDecimals(uint16_t n) { FieldConfig::SetDecimals(n); return *this; }
  QueryStat& SetMin(double v) { FieldConfig::SetMin(v); return *this; }
  QueryStat& SetMax(double v) { FieldConfig::SetMax(v); return *this; }
  QueryStat& SetFilterable(bool b) { FieldConfig::SetFilterable(b); return *this; }
  friend bool operator==(const QueryStat&, const QueryStat&) = default;
};

enum class NoticeSeverity : int { Info = 0, Warning = 1, Error = 2 };
// "info", "warning", "error"; "" out of range.
std::string NoticeSeverityString(NoticeSeverity s);

enum class InspectType : int { None = 0, Meta = 1, Error = 2, Data = 3, Stats = 4 };
std::string InspectTypeString(InspectType t);  // "", "meta", "error", "data", "stats"

struct Notice {
  NoticeSeverity Severity = NoticeSeverity::Info;  // "severity", always written
  std::string Text;                                // "text", always written
  std::string Link;                                // "link"
  InspectType Inspect = InspectType::None;         // "inspect", as an integer
  friend bool operator==(const Notice&, const Notice&) = default;
};

using VisType = std::string;  // "graph", "table", "logs", "trace", "nodeGraph", ...
using DataTopic = std::string;

struct FrameMeta {
  FrameType Type;                              // "type"
  FrameTypeVersion TypeVersion;                // "typeVersion", always written
  std::string Path;                            // "path"
  std::string PathSeparator;                   // "pathSeparator"
  json::Value Custom;                          // "custom", left out when null
  std::vector<QueryStat> Stats;                // "stats"
  std::vector<Notice> Notices;                 // "notices"
  std::string Channel;                         // "channel"
  VisType PreferredVisualization;              // "preferredVisualisationType"
  std::string PreferredVisualizationPluginID;  // "preferredVisualisationPluginId"
  std::string ExecutedQueryString;             // "executedQueryString"
  data::DataTopic DataTopic;                   // "dataTopic"
  std::vector<int> UniqueRowIDFields;          // "uniqueRowIdFields"
  friend bool operator==(const FrameMeta&, const FrameMeta&) = default;
};

}  // namespace data
