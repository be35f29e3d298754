// HTTP headers kept in the requests' string maps. Query, health and stream
// requests carry forwarded headers in a flat string map under "http_<Name>"
// (plus "Authorization", "X-Id-Token" and "Cookie" as they are); resource
// requests keep real header lists.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace backend {

// Header name -> values, names in canonical MIME form when built here.
using HTTPHeader = std::map<std::string, std::vector<std::string>>;
using StringMap = std::map<std::string, std::string>;

// "content-type" -> "Content-Type"; a name with characters outside the
// token set is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

inline constexpr std::string_view kHTTPHeaderPrefix = "http_";

// Operations on the flat string-map convention.
void SetHTTPHeader(StringMap& headers, std::string_view name, std::string_view value);
HTTPHeader GetHTTPHeaders(const StringMap& headers);
std::string GetHTTPHeader(const StringMap& headers, std::string_view name);
void DeleteHTTPHeader(StringMap& headers, std::string_view name);

// Operations on real header lists.
void SetHTTPHeader(HTTPHeader& headers, std::string_view name, std::string_view value);
HTTPHeader GetHTTPHeaders(const HTTPHeader& headers);
std::string GetHTTPHeader(const HTTPHeader& headers, std::string_view name);
void DeleteHTTPHeader(HTTPHeader& headers, std::string_view name);

}  // namespace backend
