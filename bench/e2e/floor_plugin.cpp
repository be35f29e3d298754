// floor_plugin: the least a plugin can do for a QueryData call, as the floor
// the real plugin is measured against. It is served by the same framework
// (handshake, Unix socket, gRPC server settings, controller shutdown) and
// each query does one libcurl GET of its service's URL
// (PLUMA_SERVER_URL_<SERVICE> + "/get", as the embedded spec's queries) on
// a keep-alive handle of the serving thread, and answers the body bytes
// unframed as the query's one frame. No instances, no logging, no framing.
// PLUMA_FLOOR_PROXY, when set, is a proxy URL (e.g. "socks5h://user:pass@
// 127.0.0.1:port") every GET goes through: the floor of the secure-proxy
// path, with a local TLS client in front of the proxy.
#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// Handles shared by all serving threads, for the proxied floor. The gRPC
// server retires idle serving threads and starts new ones, and with them
// thread handles and their connections; through the proxy a new connection
// costs a TLS handshake and a SOCKS5 login, so there the handles (and the
// tunnels they hold) outlive the threads.
class handlePool {
 public:
  CURL* take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return curl_easy_init();
    CURL* h = free_.back();
    free_.pop_back();
    return h;
  }
  void give(CURL* h) {
    std::lock_guard lock(mu_);
    free_.push_back(h);
  }

 private:
  std::mutex mu_;  // guards free_
  std::vector<CURL*> free_;
};

// The proxy URL every GET goes through; empty: none. Read once at start.
const std::string& proxyURL() {
  static const std::string url = [] {
    const char* v = std::getenv("PLUMA_FLOOR_PROXY");
    return std::string(v ? v : "");
  }();
  return url;
}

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
    if (proxyURL().empty()) {
      thread_local threadHandle own;
      answer(own.easy, req, resp);
      return grpc::Status::OK;
    }
    static handlePool pool;
    CURL* easy = pool.take();
    answer(easy, req, resp);
    pool.give(easy);
    return grpc::Status::OK;
  }
  grpc::Status QueryChunkedData(grpc::ServerContext*, const pluginv2::QueryChunkedDataRequest&,
                                grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>*) override {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented");
  }

 private:
  static void answer(CURL* easy, const pluginv2::QueryDataRequest& req, pluginv2::QueryDataResponse* resp) {
    for (const auto& q : req.queries()) {
      auto& out = (*resp->mutable_responses())[q.refid()];
      std::string url = serviceURL(q.json());
      if (url.empty()) {
        out.set_error("no URL for the query's service");
        continue;
      }
      std::string body;
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBody);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
      if (!proxyURL().empty()) {
        curl_easy_setopt(easy, CURLOPT_PROXY, proxyURL().c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "");  // the target is on 127.0.0.1
      }
      CURLcode rc = curl_easy_perform(easy);
      if (rc != CURLE_OK) {
        out.set_error(curl_easy_strerror(rc));
        continue;
      }
      out.add_frames(std::move(body));
    }
  }
};

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  proxyURL();
  grpcplugin::ServeOpts opts;
  opts.DataServer = std::make_shared<floorData>();
  opts.GRPCServer = [](grpc::ServerBuilder& builder) {
    builder.SetMaxReceiveMessageSize(static_cast<int>(backend::kDefaultMaxReceiveMsgSize));
  };
  return grpcplugin::Serve(opts) ? 1 : 0;
}
