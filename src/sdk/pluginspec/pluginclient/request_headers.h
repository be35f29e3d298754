// The request headers a query definition asks for: its `headers` (values
// with ${variable}, {param} and time/user macros) and its "in": "header"
// parameters, and the Accept asked for by default. The Content-Type of a
// body and the auth method's headers are added when the request is built
// (request.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sdk/pluginspec/pluginclient/params.h"
#include "sdk/pluginspec/spec.h"

namespace pluginclient {

struct RequestHeader {
  std::string name;
  std::string value;
  bool secret = false;  // dropped on a redirect to another origin, masked where shown
  bool operator==(const RequestHeader&) const = default;
};
using RequestHeaders = std::vector<RequestHeader>;

// The definition's headers in name order, then its header parameters in
// definition order, then Accept (DefaultAccept) unless one of them is
// Accept. A value that comes out empty is not sent. Errors: "invalid
// header name %q", "header %q must not contain line breaks", and the strict
// variable substitution's, tagged "missing variable".
base::Result<RequestHeaders> ComposeHeaders(const pluginspec::Query& definition, const ParamValues& prepared,
                                            const Variables& variables, const MacroExpander& macros);

// The Accept value asked for when the spec sets none, by the answer type the
// definition frames ("application/json" for JSON).
std::string DefaultAccept(const pluginspec::Query& definition);

}  // namespace pluginclient
