/*
 * Defines the marker errors as function-local statics, created on first call, so their use does
 * not depend on the initialization order of other files.
 */
#include "sdk/pluginspec/pluginclient/errors.h"

namespace pluginclient {

// Each call returns a reference to the same object, which lets errorSourceFromErr collect plain
// pointers to the markers.
#define PLUMA_MARKER(fn, text)                          \
  const base::Error& fn() {                             \
    static const base::Error e = base::Error::Sentinel(text); \
    return e;                                           \
  }

PLUMA_MARKER(ErrMissingQueryParameter, "missing query parameter")
PLUMA_MARKER(ErrMissingOrInvalidQueryType, "missing/invalid query type")
PLUMA_MARKER(ErrQueryDefinitionNotFound, "query definition not found")
PLUMA_MARKER(ErrMissingVariable, "missing variable")
PLUMA_MARKER(ErrAuthenticationFailure, "authentication failure")
PLUMA_MARKER(ErrUnableToCreateRequest, "unable to create request")
PLUMA_MARKER(ErrUnableToGetOrRefreshToken, "unable to get or refresh token")
PLUMA_MARKER(ErrInvalidQueryType, "invalid query type")

#undef PLUMA_MARKER

base::Error Tag(const base::Error& marker, const base::Error& detail) {
  return base::Error::Join({marker, detail});
}

}  // namespace pluginclient
