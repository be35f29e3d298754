// Answer headers shown with the frames: the headers a query definition
// names in parsingOptions.responseHeaders (rate-limit figures, a total, a
// version) go into each frame's metadata as custom.headers.
#pragma once

#include <functional>
#include <string>

#include "backend/httpclient/httpclient.h"
#include "data/frame.h"
#include "json/value.h"
#include "sdk/pluginspec/spec.h"

namespace pluginclient {

// The named headers of an answer as {"<name as the spec writes it>":
// "<value>"}: several values of one header joined by ", ", headers the
// answer lacks left out, every value through redact (the service's
// secrets masked). Null when the definition names none.
json::Value selectResponseHeaders(const pluginspec::Query& definition, const httpclient::Header& headers,
                                  const std::function<std::string(std::string)>& redact);

// Sets custom.headers in the metadata of every frame that has metadata (a
// custom value that is not an object is left alone).
void setResponseHeaders(data::Frames& frames, const json::Value& headers);

}  // namespace pluginclient
