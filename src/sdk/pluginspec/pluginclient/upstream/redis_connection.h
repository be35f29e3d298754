// One connection to the shared-state server: a socket (TCP or Unix) or a
// TLS session over TCP, with the server's protocol written and read by the
// hiredis formatter and reply reader. Every step is bound by a deadline.
// Used by one thread at a time.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "sdk/pluginspec/pluginclient/upstream/shared_config.h"

struct redisReader;

namespace proxy {
class Conn;
}

namespace pluginclient::upstream {

// A reply, copied out of the reader's objects.
struct RedisReply {
  enum class Type { String, Array, Integer, Nil, Status, Error };
  Type type = Type::Nil;
  std::string str;  // String, Status, Error
  long long integer = 0;
  std::vector<RedisReply> elements;

  bool IsError() const { return type == Type::Error; }
};

class RedisConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects, and authenticates and selects the database when the address
  // asks for it. tls is the context of a rediss:// address (verifying).
  static base::Result<std::unique_ptr<RedisConnection>> Open(const RedisAddress& address, SSL_CTX* tls,
                                                             Clock::time_point deadline);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Sends one command and reads its reply. A transport failure (timeout,
  // closed connection, protocol error) is an error and leaves the
  // connection unusable; an error reply of the server is a reply.
  base::Result<RedisReply> Command(const std::vector<std::string>& args, Clock::time_point deadline);

 private:
  explicit RedisConnection(std::unique_ptr<proxy::Conn> conn);
  std::unique_ptr<proxy::Conn> conn_;
  redisReader* reader_;
};

// The TLS context of a rediss:// address: verifies the server certificate
// against caFile (or the system roots) and the address's host name or IP;
// presents certFile/keyFile when given.
base::Result<std::shared_ptr<SSL_CTX>> NewRedisTLSContext(const SharedStateConfig& config);

}  // namespace pluginclient::upstream
