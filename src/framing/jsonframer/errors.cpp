/*
 * Defines the framer's error values as functions that hand out a reference to one shared object
 * each.
 */
#include "framing/jsonframer/errors.h"

namespace jsonframer {

// The function-local static is built on the first call, so other static initialisers can use it
// whatever their order, and later calls return the same object.
#define PLUMA_SENTINEL(NAME, TEXT)                          \
  const base::Error& NAME() {                               \
    static const base::Error e = base::Error::Sentinel(TEXT); \
    return e;                                               \
  }
PLUMA_SENTINEL(ErrInvalidJSON, "invalid/empty JSON")
PLUMA_SENTINEL(ErrCompileJq, "failed to compile jq selector")
PLUMA_SENTINEL(ErrUnmarshalJSON, "error while un-marshaling json")
PLUMA_SENTINEL(ErrExecuteJq, "error while executing JQ")
PLUMA_SENTINEL(ErrMarshalJSON, "error while marshaling json")
PLUMA_SENTINEL(ErrCompileJSONata, "failed to compile JSONata expression")
PLUMA_SENTINEL(ErrEvaluateJSONata, "error evaluating JSONata expression")
PLUMA_SENTINEL(ErrNoResults, "no results found")
#undef PLUMA_SENTINEL

}  // namespace jsonframer
