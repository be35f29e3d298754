// The profiling endpoints under "/debug/pprof/".
#pragma once

#include "profiling/http_server.h"

namespace profiling {

void RegisterEndpoints(HttpServer& server);

}  // namespace profiling
