// Display configuration of a field and the records it is made of. JSON keys
// and omit-when-empty rules are fixed; see config_json.h for the encoding.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "data/value.h"
#include "json/value.h"

namespace data {

// A float whose JSON form writes NaN and infinities as null and reads null
// back as -Inf.
using ConfFloat64 = double;

struct ValueMappingResult {
  std::string Text;   // "text"
  std::string Color;  // "color"
  int64_t Index = 0;  // "index"
  friend bool operator==(const ValueMappingResult&, const ValueMappingResult&) = default;
};

// kind "value": matched text -> result.
struct ValueMapper {
  std::map<std::string, ValueMappingResult> Values;
  friend bool operator==(const ValueMapper&, const ValueMapper&) = default;
};
// kind "range".
struct RangeValueMapper {
  std::optional<ConfFloat64> From;  // "from"
  std::optional<ConfFloat64> To;    // "to"
  ValueMappingResult Result;        // "result"
  friend bool operator==(const RangeValueMapper&, const RangeValueMapper&) = default;
};
// kind "special".
struct SpecialValueMapper {
  std::string Match;  // "match" (SpecialValueMatch text, e.g. "null", "nan")
  ValueMappingResult Result;
  friend bool operator==(const SpecialValueMapper&, const SpecialValueMapper&) = default;
};
using ValueMapping = std::variant<ValueMapper, RangeValueMapper, SpecialValueMapper>;
using ValueMappings = std::vector<ValueMapping>;

using ThresholdsMode = std::string;  // "absolute", "percentage"
inline constexpr const char* kThresholdsModeAbsolute = "absolute";
inline constexpr const char* kThresholdsModePercentage = "percentage";

struct Threshold {
  ConfFloat64 Value = 0;  // "value", always written (-Inf as null)
  std::string Color;      // "color"
  std::string State;      // "state"
  friend bool operator==(const Threshold&, const Threshold&) = default;
};

struct ThresholdsConfig {
  ThresholdsMode Mode;           // "mode"
  std::vector<Threshold> Steps;  // "steps"
  friend bool operator==(const ThresholdsConfig&, const ThresholdsConfig&) = default;
};

struct LinkTransformationConfig {
  std::string Type;        // "type" (SupportedTransformationTypes: "regex", "logfmt")
  std::string Field;       // "field"
  std::string Expression;  // "expression"
  std::string MapValue;    // "mapValue"
  friend bool operator==(const LinkTransformationConfig&, const LinkTransformationConfig&) = default;
};

struct TimeRange {
  Time From;  // "from", RFC 3339 with fractional seconds
  Time To;    // "to"
  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

struct InternalDataLink {
  json::Value Query;           // "query", left out when null
  std::string DatasourceUID;   // "datasourceUid"
  std::string DatasourceName;  // "datasourceName"
  json::Value PanelsState;     // "panelsState", opaque, left out when null
  std::optional<std::vector<LinkTransformationConfig>> Transformations;  // "transformations"
  std::optional<data::TimeRange> Range;                                    // "timeRange"
  friend bool operator==(const InternalDataLink&, const InternalDataLink&) = default;
};

struct DataLink {
  std::string Title;                        // "title"
  bool TargetBlank = false;                 // "targetBlank"
  std::string URL;                          // "url"
  std::optional<InternalDataLink> Internal; // "internal"
  friend bool operator==(const DataLink&, const DataLink&) = default;
};

struct EnumFieldConfig {
  std::vector<std::string> Text;         // "text", always written
  std::vector<std::string> Color;        // "color"
  std::vector<std::string> Icon;         // "icon"
  std::vector<std::string> Description;  // "description"
  friend bool operator==(const EnumFieldConfig&, const EnumFieldConfig&) = default;
};

struct FieldTypeConfig {
  std::optional<EnumFieldConfig> Enum;  // "enum"
  friend bool operator==(const FieldTypeConfig&, const FieldTypeConfig&) = default;
};

struct FieldConfig {
  std::string DisplayName;                  // "displayName"
  std::string DisplayNameFromDS;            // "displayNameFromDS"
  std::string Path;                         // "path"
  std::string Description;                  // "description"
  std::optional<bool> Filterable;           // "filterable"
  std::optional<bool> Writeable;            // "writeable"
  std::string Unit;                         // "unit"
  std::optional<uint16_t> Decimals;         // "decimals"
  std::optional<ConfFloat64> Min;           // "min"
  std::optional<ConfFloat64> Max;           // "max"
  double Interval = 0;                      // "interval", left out when 0
  ValueMappings Mappings;                   // "mappings"
  std::optional<ThresholdsConfig> Thresholds;  // "thresholds"
  std::map<std::string, json::Value> Color;    // "color"
  std::vector<DataLink> Links;              // "links"
  std::string NoValue;                      // "noValue"
  std::optional<FieldTypeConfig> TypeConfig;   // "type"
  std::map<std::string, json::Value> Custom;   // "custom"

  FieldConfig& SetDecimals(uint16_t n) { Decimals = n; return *this; }
  FieldConfig& SetMin(double v) { Min = v; return *this; }
  FieldConfig& SetMax(double v) { Max = v; return *this; }
  FieldConfig& SetFilterable(bool b) { Filterable = b; return *this; }

  friend bool operator==(const FieldConfig&, const FieldConfig&) = default;
};

}  // namespace data
