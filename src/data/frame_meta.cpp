/*
 * Classifies frame type names and turns versions, severities and inspect types into text. The type
 * tests compare whole strings, case included, and Kind is built on two of them.
 */
#include "data/frame_meta.h"

namespace data {

// A new frame type constant has to be added here and to its group test below; in only one of them,
// the type would be known but have no kind, or the reverse.
bool IsKnownType(const FrameType& t) {
  return t == kFrameTypeTimeSeriesWide || t == kFrameTypeTimeSeriesLong || t == kFrameTypeTimeSeriesMany ||
         t == kFrameTypeTimeSeriesMulti || t == kFrameTypeNumericWide || t == kFrameTypeNumericLong ||
         t == kFrameTypeNumericMulti || t == kFrameTypeLogLines;
}
bool IsTimeSeries(const FrameType& t) {
  return t == kFrameTypeTimeSeriesWide || t == kFrameTypeTimeSeriesLong || t == kFrameTypeTimeSeriesMany ||
         t == kFrameTypeTimeSeriesMulti;
}
bool IsNumeric(const FrameType& t) {
  return t == kFrameTypeNumericWide || t == kFrameTypeNumericLong || t == kFrameTypeNumericMulti;
}
bool IsLogs(const FrameType& t) { return t == kFrameTypeLogLines; }
// Log lines have no kind of their own and give "", the same as an unknown type.
std::string Kind(const FrameType& t) {
  if (IsTimeSeries(t)) return "timeseries";
  if (IsNumeric(t)) return "numeric";
  return "";
}

std::string FrameTypeVersion::String() const {
  return std::to_string(Major) + "." + std::to_string(Minor);
}

std::string NoticeSeverityString(NoticeSeverity s) {
  switch (s) {
    case NoticeSeverity::Info: return "info";
    case NoticeSeverity::Warning: return "warning";
    case NoticeSeverity::Error: return "error";
  }
  // Reached when an integer outside the enumerators was cast to the enum.
  return "";
}

std::string InspectTypeString(InspectType t) {
  switch (t) {
    case InspectType::Meta: return "meta";
    case InspectType::Error: return "error";
    case InspectType::Data: return "data";
    case InspectType::Stats: return "stats";
    default: return "";
  }
}

}  // namespace data
