// Following a live channel the way the dashboard host does: SubscribeStream
// for the channel's path, then RunStream, each packet handed on as it comes.
// Shared by `pluma-host query --live` and the playground.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <string>

#include "pluginv2/backend.pb.h"

namespace plumahost {

// The channel the answer's frames name ("" when none does).
std::string LiveChannelOf(const pluginv2::QueryDataResponse& resp);

// The path the host addresses the channel by, below the data source:
// "live/<key>" of "ds/<uid>/live/<key>".
std::string LiveStreamPath(const std::string& channel);

// Subscribes to path and hands each packet's bytes to onPacket until it
// returns false (the call is then cancelled), the plugin ends the stream or
// call is cancelled from elsewhere. Returns "" when the stream ended well
// or was stopped by onPacket, else why it failed.
std::string FollowLiveStream(const std::shared_ptr<grpc::Channel>& channel, const pluginv2::PluginContext& pc,
                             const std::string& path, grpc::ClientContext& call,
                             const std::function<bool(const std::string&)>& onPacket);

}  // namespace plumahost
