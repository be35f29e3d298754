// Validation of metric and label names and clean-up of label values, shared
// by every metric family.
#pragma once

#include <string>
#include <string_view>

namespace metrics {

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]* and not starting with "__" (reserved for the server).
bool IsValidLabelName(std::string_view name);

// Joins the non-empty parts with underscores: ("vantora", "plugin",
// "request_total") -> "vantora_plugin_request_total". An empty name gives "".
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// Label values are UTF-8 in the exposition; bytes that do not form valid
// UTF-8 (values often come from user-configured names) are replaced by
// U+FFFD instead of producing an exposition that scrapers reject (the
// check is base::IsValidUTF8).
std::string SanitizeLabelValue(std::string_view s);

}  // namespace metrics
