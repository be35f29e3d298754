// Where the upstream state shared by several host replicas lives, read from
// the environment:
//   PLUMA_REDIS_URL              redis://[user:password@]host:port/db,
//                                rediss://... (TLS), unix:///path[?db=N]
//   PLUMA_REDIS_PREFIX           key prefix (default "pluma:")
//   PLUMA_REDIS_CONNECT_TIMEOUT  default 200ms
//   PLUMA_REDIS_COMMAND_TIMEOUT  default 100ms
//   PLUMA_REDIS_MAX_ANSWER_BYTES answers larger than this stay local
//                                (default 1048576)
//   PLUMA_REDIS_CA_FILE, PLUMA_REDIS_CERT_FILE, PLUMA_REDIS_KEY_FILE
//                                rediss://: the roots that verify the server
//                                (default: the system's) and a client identity
// Without PLUMA_REDIS_URL nothing is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pluginclient::upstream {

struct RedisAddress {
  enum class Kind { Tcp, Tls, Unix };
  Kind kind = Kind::Tcp;
  std::string host;  // Tcp, Tls (without brackets)
  uint16_t port = 6379;
  std::string path;  // Unix
  std::string user, password;
  int64_t db = 0;
};

// Errors name what is wrong, never the password.
base::Result<RedisAddress> ParseRedisURL(std::string_view url);

// The URL without its password, for logs.
std::string RedactRedisURL(const RedisAddress& a);

struct SharedStateConfig {
  RedisAddress address;
  std::string prefix = "pluma:";
  std::chrono::milliseconds connectTimeout{200};
  std::chrono::milliseconds commandTimeout{100};
  size_t maxAnswerBytes = 1u << 20;
  std::string caFile, certFile, keyFile;
};

// The configuration in the environment; nullopt when PLUMA_REDIS_URL is
// unset or invalid (an invalid one is logged as a warning, and so are
// invalid timeouts and bounds, which keep their defaults).
std::optional<SharedStateConfig> SharedStateConfigFromEnvironment();

}  // namespace pluginclient::upstream
