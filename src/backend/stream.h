// Streams: subscribe, publish and run, and the packet sender of a running
// stream.
#pragma once

#include <optional>
#include <string>

#include "backend/http_header.h"
#include "backend/plugin_context.h"
#include "base/error.h"
#include "data/frame.h"

namespace backend {

struct StreamRequestBase {
  backend::PluginContext PluginContext;
  std::string Path;
  std::string Data;  // raw JSON
  StringMap Headers;

  void SetHTTPHeader(std::string_view n, std::string_view v) { backend::SetHTTPHeader(Headers, n, v); }
  HTTPHeader GetHTTPHeaders() const { return backend::GetHTTPHeaders(Headers); }
  std::string GetHTTPHeader(std::string_view n) const { return backend::GetHTTPHeader(Headers, n); }
  void DeleteHTTPHeader(std::string_view n) { backend::DeleteHTTPHeader(Headers, n); }
};
struct SubscribeStreamRequest : StreamRequestBase {};
struct PublishStreamRequest : StreamRequestBase {};
struct RunStreamRequest : StreamRequestBase {};

enum class SubscribeStreamStatus : int32_t { OK = 0, NOT_FOUND = 1, PERMISSION_DENIED = 2 };
enum class PublishStreamStatus : int32_t { OK = 0, NOT_FOUND = 1, PERMISSION_DENIED = 2 };

struct SubscribeStreamResponse {
  SubscribeStreamStatus Status = SubscribeStreamStatus::OK;
  std::optional<std::string> InitialData;
};

struct PublishStreamResponse {
  PublishStreamStatus Status = PublishStreamStatus::OK;
  std::string Data;  // raw JSON
};

struct StreamPacket {
  std::string Data;  // raw JSON
};

class StreamPacketSender {
 public:
  virtual ~StreamPacketSender() = default;
  virtual base::Error Send(const StreamPacket& packet) = 0;
};

class StreamSender {
 public:
  explicit StreamSender(StreamPacketSender* sender) : sender_(sender) {}
  // The frame's JSON document with the given parts, as one packet.
  base::Error SendFrame(const data::Frame& frame, data::FrameInclude include);
  // Fails with "invalid JSON data" unless the bytes are valid JSON.
  base::Error SendJSON(const std::string& bytes);
  base::Error SendBytes(const std::string& bytes);

 private:
  StreamPacketSender* sender_;
};

}  // namespace backend
