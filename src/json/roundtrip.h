// Whether a value can stand in for its own written-and-read-back form.
// Callers that would encode a value only to decode it again (to normalise
// it) can skip both steps when this holds.
#pragma once

#include "json/document.h"
#include "json/value.h"

namespace json {

// True when Parse(WriteSorted(v)) gives v again, up to the order of object
// members: every number is finite, normal or zero and not -0, every text is
// valid UTF-8, no object repeats a key, and nesting stays well below
// kMaxDepth. False means "not known": the caller takes the long way.
bool SurvivesRoundTrip(const Value& v);
// The same for a document value (whose parsed texts and keys are known to
// be valid and unique).
bool SurvivesRoundTrip(DocValue v);

}  // namespace json
