// One QueryData call of the embedded spec's httpbin "get" query, as the
// load drivers send it: true when it answered with one frame and no error.
#pragma once

#include "base/context.h"
#include "sdk/pluginspec/pluginclient/instance.h"

namespace benchsupport {

bool QueryHttpbinGet(pluginclient::Instance& instance, const base::Context& ctx);

}  // namespace benchsupport
