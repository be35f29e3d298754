// Extraction of a service's own error message from a failed HTTP answer:
// the whole body as text, the text a JSONata selector picks from the JSON
// body, or (with no selector) the text in one of the usual places; and of
// an error a service reports inside a successful answer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "backend/httpclient/httpclient.h"
#include "base/context.h"
#include "base/result.h"
#include "sdk/pluginspec/spec.h"

namespace pluginclient::errorhandler {

// Errors: "invalid http response", "no error message found in the body"
// (no selector, see CommonErrorMessage), the JSON decoding error, the
// selector's compile/evaluation error, "invalid/empty error message
// received", "invalid output from selector". A handler with errorFormat
// "text" gives the whole body; no handler counts as one without selector.
// `redact` (optional) removes known secrets from the body before it is
// logged.
using Redactor = std::function<std::string(std::string)>;
base::Result<std::string> ExtractErrorFromHttpResponse(const base::Context& ctx,
                                                       const httpclient::Response* resp,
                                                       const pluginspec::ErrorHandler* handler,
                                                       const Redactor& redact = {});

// The message of a failed answer without a selector: the first non-empty
// text among the JSON body's error, message, error.message,
// errors[0].message, detail and title; else the body itself when it is a
// short text (at most 512 bytes, white space folded). Empty when none.
std::string CommonErrorMessage(std::string_view body);

// The error a successful JSON answer carries, picked by a body error
// selector: its text, or its list's texts joined by "; " (trimmed; other
// results and a body that is not JSON give none). Empty: no error. Fails
// when the selector does not compile or its evaluation fails.
base::Result<std::string> ExtractBodyError(const base::Context& ctx, std::string_view body,
                                           const std::string& selector);

}  // namespace pluginclient::errorhandler
