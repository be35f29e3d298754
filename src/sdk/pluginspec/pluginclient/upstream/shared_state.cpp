/*
 * Runs Redis commands over pooled connections and turns a failed one into nullopt. Run and Eval
 * both go through exchange, which takes an idle connection or opens one, sends the command without
 * holding the mutex, and offers the connection back once a reply came. A transport failure empties
 * the pool, starts the retry pause and bumps the generation. An error reply is counted and logged
 * but leaves the pool as it is.
 */
#include "sdk/pluginspec/pluginclient/upstream/shared_state.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "backend/log/logger.h"
#include "backend/proxy/conn.h"
#include "metrics/counter.h"
#include "metrics/registry.h"

namespace pluginclient::upstream {

namespace {

// After a transport failure, commands are not tried for this long.
constexpr std::chrono::milliseconds kRetryPause{500};
// Connections beyond this are closed on return; it does not bound how many are open at once.
constexpr size_t kMaxIdle = 16;

std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string digestHex(const EVP_MD* md, std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), d, &n, md, nullptr) != 1) throw std::runtime_error("digest failed");
  return hex(d, n);
}

std::shared_ptr<metrics::CounterVec> errorsFamily() {
  static const std::shared_ptr<metrics::CounterVec> f = [] {
    auto v = metrics::NewCounterVec(
        metrics::Opts{.ns = "pluma",
                      .subsystem = "shared_state",
                      .name = "errors_total",
                      .help = "Operations on the shared upstream state that failed and fell back to local state"},
        {"op"});
    metrics::DefaultRegistry().MustRegister(v);
    return v;
  }();
  return f;
}

}  // namespace

// The length prefixes keep the part boundaries in the hash: "ab", "c" gives 2:ab1:c, while "a",
// "bc" gives 1:a2:bc.
std::string SharedDigest(std::initializer_list<std::string_view> parts) {
  std::string all;
  for (std::string_view p : parts) {
    all += std::to_string(p.size());
    all += ':';
    all += p;
  }
  return digestHex(EVP_sha256(), all);
}

// Redis names a script by the SHA-1 of its exact text. The member is hashed, since src has been
// moved from by then.
RedisScript::RedisScript(std::string src) : source(std::move(src)) { sha1 = digestHex(EVP_sha1(), source); }

// The static initializer runs once, even with concurrent first calls, so a null result also stays
// for the life of the process.
std::shared_ptr<SharedState> SharedState::Process() {
  // Never destroyed: queries may still run while the process exits.
  static const auto* state = new std::shared_ptr<SharedState>([]() -> std::shared_ptr<SharedState> {
    auto config = SharedStateConfigFromEnvironment();
    if (!config) return nullptr;
    // Taken first, since the next line moves config away.
    std::string where = RedactRedisURL(config->address);
    auto s = New(std::move(*config));
    if (!s.ok()) {
      backend::log::DefaultLogger()->Warn("shared upstream state is off: " + s.error().Message(), {"url", where});
      return nullptr;
    }
    backend::log::DefaultLogger()->Info("sharing upstream state with other replicas", {"url", where});
    return *s;
  }());
  return *state;
}

base::Result<std::shared_ptr<SharedState>> SharedState::New(SharedStateConfig config) {
  std::shared_ptr<SSL_CTX> tls;
  if (config.address.kind == RedisAddress::Kind::Tls) {
    auto ctx = NewRedisTLSContext(config);
    if (!ctx.ok()) return ctx.error();
    tls = std::move(ctx).value();
  }
  return std::shared_ptr<SharedState>(new SharedState(std::move(config), std::move(tls)));
}

SharedState::SharedState(SharedStateConfig config, std::shared_ptr<SSL_CTX> tls)
    : config_(std::move(config)), tls_(std::move(tls)), errors_(errorsFamily()) {}

SharedState::~SharedState() = default;

std::string SharedState::Key(std::string_view kind, std::string_view digest) const {
  std::string k;
  k.reserve(config_.prefix.size() + kind.size() + 1 + digest.size());
  k += config_.prefix;
  k += kind;
  k += ':';
  k += digest;
  return k;
}

std::unique_ptr<RedisConnection> SharedState::take(uint64_t& generation) const {
  std::lock_guard<std::mutex> lock(mu_);
  generation = generation_;
  if (idle_.empty()) return nullptr;
  auto c = std::move(idle_.back());
  idle_.pop_back();
  return c;
}

// A connection taken before a failure carries an older generation and is destroyed here, since it
// may be as dead as the one that failed.
void SharedState::giveBack(std::unique_ptr<RedisConnection> c, uint64_t generation) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (generation == generation_ && idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
}

void SharedState::transportFailed(std::string_view op, const base::Error& err) const {
  errors_->WithLabelValues({op}).Inc();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++generation_;
    idle_.clear();
    retryAt_ = Clock::now() + kRetryPause;
  }
  // exchange returns the old value, so of several threads failing together just one logs.
  if (!down_.exchange(true))
    backend::log::DefaultLogger()->Warn("shared upstream state unavailable, using local state",
                                        {"op", std::string(op), "error", err.Message()});
}

void SharedState::replyFailed(std::string_view op, const std::string& message) const {
  errors_->WithLabelValues({op}).Inc();
  backend::log::DefaultLogger()->Debug("shared upstream state refused an operation, using local state",
                                       {"op", std::string(op), "error", message});
}

void SharedState::reached() const {
  // The plain load spares the usual healthy path an atomic write; the exchange then picks one
  // thread to log.
  if (down_.load() && down_.exchange(false))
    backend::log::DefaultLogger()->Warn("shared upstream state available again, sharing resumes");
}

std::optional<RedisReply> SharedState::exchange(std::string_view op, const Exchange& fn) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Calls skipped during the pause are not counted as errors. retryAt_ starts at the clock's
    // epoch, so the first call goes through.
    if (Clock::now() < retryAt_) return std::nullopt;
  }
  uint64_t generation = 0;
  auto conn = take(generation);
  // An idle connection may have died with a server that restarted since:
  // its failure (but not a timeout: the server is slow) gets one more try
  // on a new connection.
  const bool pooled = conn != nullptr;
  base::Result<RedisReply> reply = base::Error::New("not sent");
  // A pooled connection starts at attempt 0 and gets two tries; a new one starts at 1 and gets
  // one.
  for (int attempt = pooled ? 0 : 1; attempt < 2; ++attempt) {
    if (!conn) {
      auto opened = RedisConnection::Open(config_.address, tls_.get(), Clock::now() + config_.connectTimeout);
      if (!opened.ok()) {
        transportFailed(op, opened.error());
        return std::nullopt;
      }
      conn = std::move(opened).value();
    }
    reply = fn(*conn);
    if (reply.ok() || base::Is(reply.error(), proxy::ErrIOTimeout())) break;
    conn.reset();
  }
  if (!reply.ok()) {
    transportFailed(op, reply.error());
    return std::nullopt;
  }
  reached();
  // Done before the IsError check: a refused command says nothing against the link.
  giveBack(std::move(conn), generation);
  if (reply->IsError()) {
    replyFailed(op, reply->str);
    return std::nullopt;
  }
  return std::move(reply).value();
}

std::optional<RedisReply> SharedState::Run(std::string_view op, const std::vector<std::string>& args) const {
  return exchange(op, [&](RedisConnection& c) { return c.Command(args, Clock::now() + config_.commandTimeout); });
}

std::optional<RedisReply> SharedState::Eval(std::string_view op, const RedisScript& script,
                                            const std::vector<std::string>& keys,
                                            const std::vector<std::string>& args) const {
  std::vector<std::string> cmd{"EVALSHA", script.sha1, std::to_string(keys.size())};
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  cmd.insert(cmd.end(), args.begin(), args.end());
  // cmd is captured by reference, so once switched to EVAL it stays so if exchange calls again on
  // a new connection.
  return exchange(op, [&](RedisConnection& c) {
    auto reply = c.Command(cmd, Clock::now() + config_.commandTimeout);
    // A server that does not know the script yet (new, or restarted) gets
    // it whole once.
    if (reply.ok() && reply->IsError() && reply->str.starts_with("NOSCRIPT")) {
      // EVAL takes the script's text where EVALSHA takes its digest, with the other arguments the
      // same, and Redis caches the script for later EVALSHA calls.
      cmd[0] = "EVAL";
      cmd[1] = script.source;
      // The resend gets a full timeout of its own, so one Eval may wait for two.
      reply = c.Command(cmd, Clock::now() + config_.commandTimeout);
    }
    return reply;
  });
}

}  // namespace pluginclient::upstream
