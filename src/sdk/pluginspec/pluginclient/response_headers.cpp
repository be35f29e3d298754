/*
 * Picks the answer headers a definition names and stores them in the metadata of the frames.
 */
#include "sdk/pluginspec/pluginclient/response_headers.h"

namespace pluginclient {

json::Value selectResponseHeaders(const pluginspec::Query& definition, const httpclient::Header& headers,
                                  const std::function<std::string(std::string)>& redact) {
  const auto& names = definition.parsingOptions.responseHeaders;
  if (names.empty()) return json::Value();
  json::Object out;
  for (const std::string& name : names) {
    if (name.empty() || !headers.Has(name)) continue;
    std::string joined;
    // Values "a" and "b" become "a, b"; nothing is put before the first non-empty value.
    for (const std::string& v : headers.Values(name)) joined += (joined.empty() ? "" : ", ") + v;
    // Redaction sees the joined text, not the single values.
    out.set(name, json::Value(redact ? redact(std::move(joined)) : std::move(joined)));
  }
  return json::Value(std::move(out));
}

void setResponseHeaders(data::Frames& frames, const json::Value& headers) {
  for (auto& f : frames) {
    if (!f || !f->Meta) continue;
    json::Value& custom = f->Meta->Custom;
    // Only a null is replaced, so keys already in an existing object stay beside "headers".
    if (custom.isNull()) custom = json::Value::MakeObject();
    if (!custom.isObject()) continue;
    custom.mutableObject().set("headers", headers);
  }
}

}  // namespace pluginclient
