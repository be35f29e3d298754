// pluma-host query --live: after the first answer, the channel its frames
// name is subscribed and its stream followed, each packet printed as it
// comes.
#pragma once

#include <string>

#include "command.h"
#include "frames_view.h"
#include "pluginv2/backend.grpc.pb.h"

namespace plumahost {

struct LiveOutput {
  std::string format;  // table, csv, json or ndjson
  RenderOptions render;
  int count = 0;  // packets to print before stopping; 0: until interrupted
};

// Returns the exit status: 0 after count packets (or when the plugin ends
// the stream), 1 when the answer names no channel or the stream fails.
int FollowLive(RunContext& ctx, const pluginv2::QueryDataResponse& first, const LiveOutput& out);

}  // namespace plumahost
