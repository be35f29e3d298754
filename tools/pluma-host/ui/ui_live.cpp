#include "ui_live.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "json/parse.h"
#include "json/write.h"
#include "live_follow.h"

namespace plumahost::ui {

namespace {

// Follows being served by this process (one playground server a process).
std::atomic<int> liveFollows{0};

// A follow's slot, released when the answer (and its stream) is done with.
struct FollowSlot {
  ~FollowSlot() { liveFollows--; }
};

HttpResponse refuse(int status, const std::string& message) {
  json::Object o;
  o.set("error", message);
  o.set("errorSource", "plugin");
  HttpResponse r;
  r.status = status;
  auto text = json::Write(json::Value(std::move(o)));
  r.body = text.ok() ? *text : "{}";
  return r;
}

// A key as the plugin names channels: nothing that could reach another path.
bool plainKey(const std::string& path) {
  if (path.rfind("live/", 0) != 0 || path.size() == 5 || path.size() > 512) return false;
  for (char c : path.substr(5))
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '=')) return false;
  return true;
}

std::string errorJSON(const std::string& message) {
  json::Object o;
  o.set("error", message);
  auto text = json::Write(json::Value(std::move(o)));
  return text.ok() ? *text : "{}";
}

// Streams path's packets to sink until the plugin ends the stream or the
// page goes; a watcher notices a page that left while no packet comes.
void stream(const PluginLink& link, const std::string& path, StreamSink& sink) {
  grpc::ClientContext call;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watcher([&] {
    std::unique_lock<std::mutex> lock(mu);
    while (!cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return done; }))
      if (sink.ClientGone()) {
        call.TryCancel();
        return;
      }
  });
  // The event stream starts at once, so the page knows it is following.
  bool open = sink.Write(": following " + path + "\n\n");
  std::string failed;
  if (open)
    failed = FollowLiveStream(link.channel, link.pluginContext(), path, call,
                              [&](const std::string& bytes) { return sink.Write(ServerSentEvent("", bytes)); });
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  watcher.join();
  if (!open || sink.ClientGone()) return;
  if (failed.empty()) sink.Write(ServerSentEvent("end", "{}"));
  else sink.Write(ServerSentEvent("error", errorJSON(failed)));
}

}  // namespace

std::string ServerSentEvent(const std::string& event, const std::string& data) {
  std::string out = event.empty() ? "" : "event: " + event + "\n";
  size_t pos = 0;
  while (true) {
    size_t nl = data.find('\n', pos);
    out += "data: " + data.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos) + "\n";
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out + "\n";
}

HttpResponse FollowLiveForPage(const PluginLink& link, const std::string& body) {
  auto doc = json::Parse(body);
  const json::Value* channel = doc.ok() ? doc->find("channel") : nullptr;
  if (!channel || !channel->isString()) return refuse(400, "the body must name the live channel: {\"channel\": ...}");
  const std::string path = LiveStreamPath(channel->asString());
  if (!plainKey(path)) return refuse(400, "\"" + channel->asString() + "\" is not a live channel");
  if (++liveFollows > kMaxLiveFollows) {
    liveFollows--;
    return refuse(503, "too many live follows (at most " + std::to_string(kMaxLiveFollows) + " at a time)");
  }
  auto slot = std::make_shared<FollowSlot>();
  HttpResponse r;
  r.contentType = "text/event-stream";
  r.stream = [slot, link, path](StreamSink& sink) { stream(link, path, sink); };
  return r;
}

}  // namespace plumahost::ui
