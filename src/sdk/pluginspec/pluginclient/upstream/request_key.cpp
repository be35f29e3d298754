/*
 * Joins the parts of a request into one unambiguous string, sized up front to avoid repeated
 * reallocation.
 */
#include "sdk/pluginspec/pluginclient/upstream/request_key.h"

namespace pluginclient::upstream {

namespace {

// Writes "GET" as "3:GET".
void field(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

}  // namespace

std::string RequestKey(const httpclient::Request& req, int64_t maxBodyBytes) {
  std::string k;
  size_t n = req.Method.size() + req.URL.size() + 32 + (req.Body ? req.Body->size() : 0);
  for (const auto& [name, value] : req.Headers.Fields()) n += name.size() + value.size() + 8;
  k.reserve(n);
  field(k, req.Method);
  field(k, req.URL);
  k += std::to_string(maxBodyBytes);
  // Ends the number, which would otherwise run into the next length.
  k += '|';
  for (const auto& [name, value] : req.Headers.Fields()) {
    field(k, name);
    field(k, value);
  }
  // Keeps a missing body ("-") distinct from an empty one ("b0:").
  k += req.Body ? 'b' : '-';
  if (req.Body) field(k, *req.Body);
  return k;
}

}  // namespace pluginclient::upstream
