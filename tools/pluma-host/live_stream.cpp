#include "live_stream.h"

#include <iostream>

#include "frames_view.h"
#include "json/parse.h"
#include "json/write.h"

namespace plumahost {

namespace {

// The channel the first answer's frames name ("" when none does).
std::string channelOf(const pluginv2::QueryDataResponse& resp) {
  for (const auto& [refId, dr] : resp.responses())
    for (const auto& frame : dr.frames()) {
      auto doc = json::Parse(frame);
      if (!doc.ok()) continue;
      const json::Value* schema = doc->find("schema");
      const json::Value* meta = schema ? schema->find("meta") : nullptr;
      const json::Value* channel = meta ? meta->find("channel") : nullptr;
      if (channel && channel->isString()) return channel->asString();
    }
  return "";
}

// Packets carry data only while their schema stays the same: the last
// schema seen completes them.
class PacketPrinter {
 public:
  explicit PacketPrinter(const LiveOutput& out) : out_(out) {}

  void Print(const std::string& bytes) {
    if (out_.format == "json") {
      std::cout << bytes << "\n" << std::flush;
      return;
    }
    auto doc = json::Parse(bytes);
    if (!doc.ok()) {
      std::cerr << "packet: " << doc.error().Message() << "\n";
      return;
    }
    if (const json::Value* schema = doc->find("schema")) schema_ = *schema;
    const json::Value* meta = schema_.find("meta");
    if (const json::Value* notices = meta ? meta->find("notices") : nullptr;
        notices && notices->isArray() && doc->find("schema"))
      for (const auto& n : notices->asArray()) {
        const json::Value* sev = n.find("severity");
        const json::Value* text = n.find("text");
        std::cerr << "notice (" << (sev && sev->isString() ? sev->asString() : "?")
                  << "): " << (text && text->isString() ? text->asString() : "") << "\n";
      }
    const json::Value* data = doc->find("data");
    if (!data) return;
    json::Object whole;
    whole.set("schema", schema_);
    whole.set("data", *data);
    auto view = ParseFrameJSON(*json::Write(json::Value(std::move(whole))));
    if (!view.ok()) {
      std::cerr << "packet: " << view.error().Message() << "\n";
      return;
    }
    if (view->columns.empty()) return;
    if (out_.format == "csv") std::cout << RenderCSV(*view, out_.render);
    if (out_.format == "ndjson") std::cout << RenderNDJSON(*view, out_.render);
    if (out_.format == "table") std::cout << RenderTable(*view, out_.render) << "\n";
    std::cout << std::flush;
  }

 private:
  const LiveOutput& out_;
  json::Value schema_ = json::Value(json::Object{});
};

}  // namespace

int FollowLive(RunContext& ctx, const pluginv2::QueryDataResponse& first, const LiveOutput& out) {
  const std::string channel = channelOf(first);
  if (channel.empty()) {
    std::cerr << "pluma-host: the answer names no live channel (the query definition has no live member)\n";
    return 1;
  }
  // The host addresses the channel below the data source: "live/<key>".
  const std::string path = channel.substr(channel.find("live/") == std::string::npos ? 0 : channel.find("live/"));
  std::cerr << "live channel " << channel << "\n";
  auto stub = pluginv2::Stream::NewStub(ctx.session->channel());
  {
    pluginv2::SubscribeStreamRequest req;
    *req.mutable_plugincontext() = BuildPluginContext(ctx, ctx.settings);
    req.set_path(path);
    pluginv2::SubscribeStreamResponse resp;
    grpc::ClientContext call;
    grpc::Status st = stub->SubscribeStream(&call, req, &resp);
    if (!st.ok() || resp.status() != pluginv2::SubscribeStreamResponse::OK) {
      std::cerr << "pluma-host: subscribing to " << channel << " failed: "
                << (st.ok() ? pluginv2::SubscribeStreamResponse::Status_Name(resp.status()) : st.error_message())
                << "\n";
      return 1;
    }
  }
  pluginv2::RunStreamRequest req;
  *req.mutable_plugincontext() = BuildPluginContext(ctx, ctx.settings);
  req.set_path(path);
  grpc::ClientContext call;
  auto reader = stub->RunStream(&call, req);
  PacketPrinter printer(out);
  pluginv2::StreamPacket packet;
  int printed = 0;
  while ((out.count == 0 || printed < out.count) && reader->Read(&packet)) {
    printer.Print(packet.data());
    printed++;
  }
  if (out.count != 0 && printed >= out.count) {
    call.TryCancel();
    reader->Finish();
    return 0;
  }
  grpc::Status st = reader->Finish();
  if (!st.ok()) {
    std::cerr << "pluma-host: live stream ended: " << st.error_message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace plumahost
