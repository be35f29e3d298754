// The framer's distinct error values; each is found again with base::Is
// through the joined errors the framer returns.
#pragma once

#include "base/error.h"

namespace jsonframer {

const base::Error& ErrInvalidJSON();          // "invalid/empty JSON"
const base::Error& ErrCompileJq();            // "failed to compile jq selector"
const base::Error& ErrUnmarshalJSON();        // "error while un-marshaling json"
const base::Error& ErrExecuteJq();            // "error while executing JQ"
const base::Error& ErrMarshalJSON();          // "error while marshaling json"
const base::Error& ErrCompileJSONata();       // "failed to compile JSONata expression"
const base::Error& ErrEvaluateJSONata();      // "error evaluating JSONata expression"
// "no results found": a JSONata root selector that selects nothing (joined
// after ErrEvaluateJSONata); the connector frames it as an empty answer.
const base::Error& ErrNoResults();

}  // namespace jsonframer
