// The kinds of answer the connector frames, and the step that turns an
// answer that is not JSON into JSON text for the JSON framer.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "framing/formats/csv.h"

namespace formats {

enum class ResponseType { Json, Csv, Tsv, Ndjson, Xml };

inline constexpr std::string_view kResponseTypeAuto = "auto";

// "json" (or empty), "csv", "tsv", "ndjson", "xml"; "auto" picks by the
// answer's Content-Type. nullopt for any other name.
std::optional<ResponseType> ResponseTypeNamed(std::string_view name, std::string_view contentType);

// The type a Content-Type announces: text/csv, text/tab-separated-values,
// application/x-ndjson (and its jsonl / json-seq cousins), XML media types
// (text/xml, application/xml, anything ending in +xml); JSON otherwise.
ResponseType ResponseTypeOfContentType(std::string_view contentType);

struct ConvertOptions {
  // CSV and TSV; the delimiter is the type's own unless set.
  std::optional<char> delimiter;
  bool header = true;
  std::string comment;
  std::set<std::string, std::less<>> textColumns;
  // NDJSON.
  std::string rootSelector;
  bool skipInvalidLines = false;
  // XML.
  std::string xmlRowPath;
  const base::Context* context = nullptr;
};

struct Converted {
  std::string json;
  // NDJSON applies the root selector to each line itself.
  bool rootSelectorApplied = false;
  size_t skippedLines = 0;
};

// The JSON text of an answer of the given type (not Json).
base::Result<Converted> ToJsonText(std::string_view body, ResponseType type, const ConvertOptions& options);

}  // namespace formats
