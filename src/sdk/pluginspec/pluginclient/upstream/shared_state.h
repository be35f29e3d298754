// The connection of this process to the upstream state it shares with the
// other host replicas (see shared_config.h): a small pool of connections,
// a timeout on every step, and the health of the link. A failed command is
// never an error of a query: callers get nothing and use their local state.
// The first transport failure of an outage logs the warning "shared
// upstream state unavailable, using local state"; the first success after
// it logs that sharing resumed. While the server is away commands are not
// tried for a short pause, so that queries do not each wait for a connect
// timeout. pluma_shared_state_errors_total{op} counts the failures.
// Safe for concurrent use.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/pluginspec/pluginclient/upstream/redis_connection.h"
#include "sdk/pluginspec/pluginclient/upstream/shared_config.h"

namespace metrics {
class CounterVec;
}

namespace pluginclient::upstream {

// A server-side script, run by its digest and sent whole the first time a
// server does not know it.
struct RedisScript {
  explicit RedisScript(std::string source);
  std::string source;
  std::string sha1;  // hex
};

// The SHA-256 (hex) of the parts, each length-prefixed: how shared keys
// name an instance, a service and a request without holding any of them
// (credentials included) in clear.
std::string SharedDigest(std::initializer_list<std::string_view> parts);

class SharedState {
 public:
  using Clock = std::chrono::steady_clock;

  // The process's shared state from the environment; null when none is
  // configured (or its TLS settings cannot be loaded, which is logged).
  static std::shared_ptr<SharedState> Process();

  static base::Result<std::shared_ptr<SharedState>> New(SharedStateConfig config);
  ~SharedState();

  const SharedStateConfig& Config() const { return config_; }
  // prefix + kind + ":" + digest.
  std::string Key(std::string_view kind, std::string_view digest) const;

  // One command; nullopt when it could not be run or the server answered
  // with an error (both counted under op).
  std::optional<RedisReply> Run(std::string_view op, const std::vector<std::string>& args) const;
  std::optional<RedisReply> Eval(std::string_view op, const RedisScript& script, const std::vector<std::string>& keys,
                                 const std::vector<std::string>& args) const;

 private:
  explicit SharedState(SharedStateConfig config, std::shared_ptr<SSL_CTX> tls);
  using Exchange = std::function<base::Result<RedisReply>(RedisConnection&)>;
  std::optional<RedisReply> exchange(std::string_view op, const Exchange& fn) const;
  std::unique_ptr<RedisConnection> take(uint64_t& generation) const;
  void giveBack(std::unique_ptr<RedisConnection> c, uint64_t generation) const;
  void transportFailed(std::string_view op, const base::Error& err) const;
  void replyFailed(std::string_view op, const std::string& message) const;
  void reached() const;

  const SharedStateConfig config_;
  const std::shared_ptr<SSL_CTX> tls_;
  std::shared_ptr<metrics::CounterVec> errors_;
  mutable std::mutex mu_;  // guards idle_, generation_, retryAt_
  mutable std::vector<std::unique_ptr<RedisConnection>> idle_;
  mutable uint64_t generation_ = 0;  // bumped by a failure: older connections are dropped
  mutable Clock::time_point retryAt_{};
  mutable std::atomic<bool> down_{false};
};

}  // namespace pluginclient::upstream
