// Bounds native recursion: the parser and the evaluator ask before going
// deeper, so hostile nesting ends in an error instead of a crash.
#pragma once

#include <cstddef>

namespace jsonata {

// True when less than the safety margin of this thread's stack is left.
bool stackNearlyExhausted();

}  // namespace jsonata
