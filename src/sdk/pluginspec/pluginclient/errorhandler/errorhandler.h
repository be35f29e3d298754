// Extraction of a service's own error message from a failed HTTP answer:
// the whole body as text, or the text a JSONata selector picks from the
// JSON body.
#pragma once

#include <functional>
#include <string>

#include "backend/httpclient/httpclient.h"
#include "base/context.h"
#include "base/result.h"
#include "sdk/pluginspec/spec.h"

namespace pluginclient::errorhandler {

// Errors: "invalid http response", "invalid error handler", the JSON
// decoding error, the selector's compile/evaluation error, "invalid/empty
// error message received", "invalid output from selector".
// `redact` (optional) removes known secrets from the body before it is
// logged.
using Redactor = std::function<std::string(std::string)>;
base::Result<std::string> ExtractErrorFromHttpResponse(const base::Context& ctx,
                                                       const httpclient::Response* resp,
                                                       const pluginspec::ErrorHandler* handler,
                                                       const Redactor& redact = {});

}  // namespace pluginclient::errorhandler
