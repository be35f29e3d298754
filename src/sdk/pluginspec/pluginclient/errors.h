// Marker errors of the connector. A tagged error is Join(marker, detail):
// its text is the marker's message, a line feed and the detail, and
// base::Is(err, marker) finds the marker through wrapping and joining.
#pragma once

#include "base/error.h"

namespace pluginclient {

const base::Error& ErrMissingQueryParameter();    // "missing query parameter"
const base::Error& ErrMissingOrInvalidQueryType();  // "missing/invalid query type"
const base::Error& ErrQueryDefinitionNotFound();  // "query definition not found"
const base::Error& ErrMissingVariable();          // "missing variable"
const base::Error& ErrAuthenticationFailure();    // "authentication failure"
const base::Error& ErrUnableToCreateRequest();    // "unable to create request"
const base::Error& ErrUnableToGetOrRefreshToken();  // "unable to get or refresh token"
const base::Error& ErrInvalidQueryType();         // "invalid query type"

// Join(marker, detail).
base::Error Tag(const base::Error& marker, const base::Error& detail);

}  // namespace pluginclient
