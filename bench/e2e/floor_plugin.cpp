// floor_plugin: the least a plugin can do for a QueryData call, as the floor
// the real plugin is measured against. It is served by the same framework
// (handshake, Unix socket, gRPC server settings, controller shutdown) and
// each query does one libcurl GET of its service's URL
// (PLUMA_SERVER_URL_<SERVICE> + "/get", as the embedded spec's queries) on
// a keep-alive handle of the serving thread, and answers the body bytes
// unframed as the query's one frame. No instances, no logging, no framing.
#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

#include "backend/grpcplugin/servers.h"
#include "backend/serve.h"

namespace {

size_t appendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The serving thread's handle: its connection stays open between calls.
struct threadHandle {
  CURL* easy = curl_easy_init();
  ~threadHandle() { curl_easy_cleanup(easy); }
};

std::string serviceURL(const std::string& queryJSON) {
  const std::string key = "\"serviceId\":\"";
  auto at = queryJSON.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  std::string service = queryJSON.substr(at, queryJSON.find('"', at) - at);
  std::string var = "PLUMA_SERVER_URL_";
  for (char c : service) var += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const char* base = std::getenv(var.c_str());
  return base ? std::string(base) + "/get" : std::string();
}

class floorData final : public grpcplugin::DataServer {
 public:
  grpc::Status QueryData(grpc::ServerContext*, const pluginv2::QueryDataRequest& req,
                         pluginv2::QueryDataResponse* resp) override {
    thread_local threadHandle h;
    for (const auto& q : req.queries()) {
      auto& out = (*resp->mutable_responses())[q.refid()];
      std::string url = serviceURL(q.json());
      if (url.empty()) {
        out.set_error("no URL for the query's service");
        continue;
      }
      std::string body;
      curl_easy_setopt(h.easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h.easy, CURLOPT_WRITEFUNCTION, appendBody);
      curl_easy_setopt(h.easy, CURLOPT_WRITEDATA, &body);
      curl_easy_setopt(h.easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h.easy, CURLOPT_TIMEOUT, 30L);
      CURLcode rc = curl_easy_perform(h.easy);
      if (rc != CURLE_OK) {
        out.set_error(curl_easy_strerror(rc));
        continue;
      }
      out.add_frames(std::move(body));
    }
    return grpc::Status::OK;
  }
  grpc::Status QueryChunkedData(grpc::ServerContext*, const pluginv2::QueryChunkedDataRequest&,
                                grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>*) override {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented");
  }
};

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  grpcplugin::ServeOpts opts;
  opts.DataServer = std::make_shared<floorData>();
  opts.GRPCServer = [](grpc::ServerBuilder& builder) {
    builder.SetMaxReceiveMessageSize(static_cast<int>(backend::kDefaultMaxReceiveMsgSize));
  };
  grpcplugin::Serve(opts);
  return 0;
}
