// How a frame tells that its answer came from the response cache: its
// metadata's custom object gets {"cache": {"ageSeconds": <age>}}, so a user
// looking at a panel can see how old the data is.
#pragma once

#include <chrono>

#include "data/frame.h"

namespace pluginclient::upstream {

// Marks every frame that has metadata (frames without any, such as the
// empty copies of a fields-only query, stay without). A custom value that
// is not an object is left alone.
void MarkCachedFrames(data::Frames& frames, std::chrono::milliseconds age);

}  // namespace pluginclient::upstream
