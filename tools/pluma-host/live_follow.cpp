/*
 * Finds the live channel named in a query answer, cuts it down to a stream path and follows that
 * stream over gRPC. SubscribeStream has to answer OK before RunStream is opened, with the same
 * context and path. Failures come back as text, and an empty string means a normal end.
 */
#include "live_follow.h"

#include "json/parse.h"
#include "pluginv2/backend.grpc.pb.h"

namespace plumahost {

std::string LiveChannelOf(const pluginv2::QueryDataResponse& resp) {
  for (const auto& [refId, dr] : resp.responses())
    for (const auto& frame : dr.frames()) {
      // Frames that do not parse are passed over, so a later one can still name the channel.
      auto doc = json::Parse(frame);
      if (!doc.ok()) continue;
      const json::Value* schema = doc->find("schema");
      const json::Value* meta = schema ? schema->find("meta") : nullptr;
      const json::Value* channel = meta ? meta->find("channel") : nullptr;
      if (channel && channel->isString()) return channel->asString();
    }
  return "";
}

std::string LiveStreamPath(const std::string& channel) {
  // "ds/abc/live/k1" gives "live/k1"; a channel without "live/" is returned whole.
  size_t at = channel.find("live/");
  return channel.substr(at == std::string::npos ? 0 : at);
}

std::string FollowLiveStream(const std::shared_ptr<grpc::Channel>& channel, const pluginv2::PluginContext& pc,
                             const std::string& path, grpc::ClientContext& call,
                             const std::function<bool(const std::string&)>& onPacket) {
  auto stub = pluginv2::Stream::NewStub(channel);
  {
    pluginv2::SubscribeStreamRequest req;
    *req.mutable_plugincontext() = pc;
    req.set_path(path);
    pluginv2::SubscribeStreamResponse resp;
    // A ClientContext serves a single call, so call is kept for RunStream.
    grpc::ClientContext subscribe;
    grpc::Status st = stub->SubscribeStream(&subscribe, req, &resp);
    if (!st.ok() || resp.status() != pluginv2::SubscribeStreamResponse::OK)
      return "subscribing to " + path + " failed: " +
             (st.ok() ? pluginv2::SubscribeStreamResponse::Status_Name(resp.status()) : st.error_message());
  }
  pluginv2::RunStreamRequest req;
  *req.mutable_plugincontext() = pc;
  req.set_path(path);
  auto reader = stub->RunStream(&call, req);
  pluginv2::StreamPacket packet;
  while (reader->Read(&packet)) {
    if (!onPacket(packet.data())) {
      // Cancelling first keeps Finish from waiting on an open stream; its status is dropped
      // because this stop was wanted.
      call.TryCancel();
      reader->Finish();
      return "";
    }
  }
  grpc::Status st = reader->Finish();
  return st.ok() ? "" : "live stream ended: " + st.error_message();
}

}  // namespace plumahost
