/*
 * Prints the packets of a live stream until enough have come or the stream ends. FollowLive takes
 * the channel from the first answer and lets FollowLiveStream call back once per packet;
 * PacketPrinter remembers the schema between those calls and renders each packet as a complete
 * frame. Data goes to standard output and notices and errors to standard error, so piped output
 * stays parseable.
 */
#include "live_stream.h"

#include <iostream>

#include "frames_view.h"
#include "json/parse.h"
#include "json/write.h"
#include "live_follow.h"

namespace plumahost {

namespace {

// Packets carry data only while their schema stays the same: the last
// schema seen completes them.
class PacketPrinter {
 public:
  explicit PacketPrinter(const LiveOutput& out) : out_(out) {}

  void Print(const std::string& bytes) {
    // JSON output passes the bytes on unparsed, so the schema is not tracked in this format.
    if (out_.format == "json") {
      std::cout << bytes << "\n" << std::flush;
      return;
    }
    auto doc = json::Parse(bytes);
    if (!doc.ok()) {
      std::cerr << "packet: " << doc.error().Message() << "\n";
      return;
    }
    // Stored before the data check, so a packet with a schema alone still serves the ones after
    // it.
    if (const json::Value* schema = doc->find("schema")) schema_ = *schema;
    const json::Value* meta = schema_.find("meta");
    // Notices are shown when the packet itself brings a schema; the remembered one would repeat
    // them with each data packet.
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
  // Starting as an empty object lets data that arrives before any schema parse to a view without
  // columns, which prints nothing.
  json::Value schema_ = json::Value(json::Object{});
};

}  // namespace

int FollowLive(RunContext& ctx, const pluginv2::QueryDataResponse& first, const LiveOutput& out) {
  const std::string channel = LiveChannelOf(first);
  if (channel.empty()) {
    std::cerr << "pluma-host: the answer names no live channel (the query definition has no live member)\n";
    return 1;
  }
  std::cerr << "live channel " << channel << "\n";
  PacketPrinter printer(out);
  int printed = 0;
  grpc::ClientContext call;
  std::string failed = FollowLiveStream(ctx.session->channel(), BuildPluginContext(ctx, ctx.settings),
                                        LiveStreamPath(channel), call, [&](const std::string& bytes) {
                                          printer.Print(bytes);
                                          // With count 3 this is true after packets 1 and 2 and
                                          // false after the third. Packets that print nothing
                                          // count too.
                                          return out.count == 0 || ++printed < out.count;
                                        });
  if (!failed.empty()) {
    std::cerr << "pluma-host: " << failed << "\n";
    return 1;
  }
  return 0;
}

}  // namespace plumahost
