/*
 * Talks to the Redis server over a non-blocking transport, one request and one reply at a time.
 * Open dials a Unix or TCP socket, runs the TLS handshake when the address asks for it, and sends
 * AUTH and SELECT through Command before the caller gets the connection. Command writes a request
 * in the server's protocol, then feeds received bytes to the hiredis reader until a whole reply
 * comes out. NewRedisTLSContext builds the context that Open needs for a TLS address.
 */
#include "sdk/pluginspec/pluginclient/upstream/redis_connection.h"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend/proxy/conn.h"
#include "base/context.h"
#include "base/format.h"

namespace pluginclient::upstream {

namespace {

constexpr std::chrono::seconds kKeepAlive{15};

// Copies a hiredis reply tree into values that outlive it, calling itself for the elements of an
// array. Strings are taken by length, so zero bytes inside them survive. A nil reply and a type
// without its own case both become Nil.
RedisReply copyReply(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(copyReply(r->element[i]));
      break;
    default: out.type = RedisReply::Type::Nil;
  }
  return out;
}

base::Result<std::unique_ptr<proxy::FdConn>> dialUnix(const std::string& path, const proxy::IOControl& io) {
  sockaddr_un sa{};
  // A path exactly as long as sun_path is refused too, since one byte must remain for the ending
  // zero, which the zeroed struct supplies.
  if (path.size() >= sizeof sa.sun_path) return base::Errorf("dial unix %s: path too long", path);
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("dial unix %s: %s", path, base::ErrnoText(errno));
  auto conn = std::make_unique<proxy::FdConn>(fd, path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return base::Errorf("dial unix %s: %s", path, base::ErrnoText(errno));
    if (auto err = io.Wait(fd, POLLOUT)) return base::Error::Wrap(err, "dial unix " + path);
    // For a connect in progress, writability says only that the attempt has ended. SO_ERROR holds
    // its outcome, 0 for success.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return base::Errorf("dial unix %s: %s", path, base::ErrnoText(soerr));
  }
  return conn;
}

bool isIPAddress(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Takes the oldest error of this thread's OpenSSL queue and drops the rest, so that they cannot be
// reported as the reason of a later failure.
std::string sslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  return r ? r : "unknown TLS error";
}

}  // namespace

RedisConnection::RedisConnection(std::unique_ptr<proxy::Conn> conn)
    : conn_(std::move(conn)), reader_(redisReaderCreate()) {
  if (!reader_) throw std::bad_alloc();
}

RedisConnection::~RedisConnection() {
  if (conn_) conn_->Shutdown();
  redisReaderFree(reader_);
}

base::Result<std::unique_ptr<RedisConnection>> RedisConnection::Open(const RedisAddress& address, SSL_CTX* tls,
                                                                     Clock::time_point deadline) {
  // The dial, the handshake and the commands below share this one deadline, so it bounds Open as a
  // whole and not each step.
  proxy::IOControl io(base::Context::Background(), deadline);
  std::unique_ptr<proxy::Conn> transport;
  if (address.kind == RedisAddress::Kind::Unix) {
    auto c = dialUnix(address.path, io);
    if (!c.ok()) return c.error();
    transport = std::move(c).value();
  } else {
    // An IPv6 address needs brackets to keep its colons apart from the port's: ::1 and 6380 give
    // [::1]:6380.
    std::string hostport = address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
    hostport += ":" + std::to_string(address.port);
    auto c = proxy::DialTCP(hostport, kKeepAlive, io);
    if (!c.ok()) return c.error();
    if (address.kind == RedisAddress::Kind::Tls) {
      if (!tls) return base::Error::New("no TLS context for rediss://");
      // An IP address is checked by the context's parameters; a name here.
      auto s = proxy::TLSConn::Handshake(std::move(c).value(), tls, isIPAddress(address.host) ? "" : address.host, io);
      if (!s.ok()) return s.error();
      transport = std::move(s).value();
    } else {
      transport = std::move(c).value();
    }
  }
  std::unique_ptr<RedisConnection> conn(new RedisConnection(std::move(transport)));
  // Turns both a transport failure and an error reply into an error, since Command hands a refusal
  // by the server back as an ordinary reply.
  auto expectOK = [&](const std::vector<std::string>& args, const char* what) -> base::Error {
    auto r = conn->Command(args, deadline);
    if (!r.ok()) return r.error();
    if (r->IsError()) return base::Errorf("%s: %s", what, r->str);
    return {};
  };
  // AUTH comes before SELECT because a server that wants a password refuses other commands until
  // it has one. With a user it takes two arguments, without one just the password.
  if (!address.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!address.user.empty()) auth.push_back(address.user);
    auth.push_back(address.password);
    if (auto err = expectOK(auth, "AUTH")) return err;
  }
  if (address.db != 0)
    if (auto err = expectOK({"SELECT", std::to_string(address.db)}, "SELECT")) return err;
  return conn;
}

// Replies carry no request number, so a reply belongs to a command only by its order. After a
// timeout the late reply may still arrive and would be taken as the answer to the next command,
// which is why a failed connection must not be used again.
base::Result<RedisReply> RedisConnection::Command(const std::vector<std::string>& args, Clock::time_point deadline) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  int n = redisFormatCommandArgv(&cmd, static_cast<int>(argv.size()), argv.data(), lens.data());
  if (n < 0 || !cmd) return base::Error::New("cannot format the command");
  proxy::IOControl io(base::Context::Background(), deadline);
  base::Error err = proxy::WriteAll(*conn_, cmd, static_cast<size_t>(n), io);
  redisFreeCommand(cmd);
  if (err) return err;
  char buf[16384];
  while (true) {
    void* raw = nullptr;
    // REDIS_OK with a null reply means that the bytes fed so far do not make a whole reply, so the
    // loop goes on to read more.
    if (redisReaderGetReply(reader_, &raw) != REDIS_OK) return base::Errorf("protocol error: %s", reader_->errstr);
    if (raw) {
      RedisReply r = copyReply(static_cast<redisReply*>(raw));
      freeReplyObject(raw);
      return r;
    }
    proxy::IOResult got = conn_->TryRead(buf, sizeof buf);
    switch (got.status) {
      case proxy::IOStatus::Ok:
        if (redisReaderFeed(reader_, buf, got.n) != REDIS_OK)
          return base::Errorf("protocol error: %s", reader_->errstr);
        break;
      case proxy::IOStatus::WantRead:
      case proxy::IOStatus::WantWrite:
        // A TLS session may have to write before it can read on, so the wait follows what the
        // transport asked for.
        if (auto werr = io.Wait(conn_->Fd(), got.status == proxy::IOStatus::WantRead ? POLLIN : POLLOUT)) return werr;
        break;
      case proxy::IOStatus::Eof: return base::Error::New("connection closed by the server");
      case proxy::IOStatus::Failed: return got.err;
    }
  }
}

base::Result<std::shared_ptr<SSL_CTX>> NewRedisTLSContext(const SharedStateConfig& config) {
  // Errors left in the queue by earlier calls on this thread would otherwise be what sslReason
  // reports.
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return base::Error::New("tls: " + sslReason());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A CA file replaces the system roots; the two are not combined.
  if (!config.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx.get(), config.caFile.c_str(), nullptr) != 1)
      return base::Errorf("PLUMA_REDIS_CA_FILE %s: %s", config.caFile, sslReason());
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return base::Error::New("tls: cannot load the system roots: " + sslReason());
  }
  if (!config.certFile.empty() || !config.keyFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), config.certFile.c_str()) != 1)
      return base::Errorf("PLUMA_REDIS_CERT_FILE %s: %s", config.certFile, sslReason());
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), config.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1)
      return base::Errorf("PLUMA_REDIS_KEY_FILE %s: %s", config.keyFile, sslReason());
  }
  // TLS sessions inherit these parameters from the context, so with an IP address as host the
  // context fits that one address only. A host name is left to the handshake in Open, which sets
  // it for each connection.
  if (isIPAddress(config.address.host) &&
      X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx.get()), config.address.host.c_str()) != 1)
    return base::Error::New("tls: cannot check the server's IP address");
  return ctx;
}

}  // namespace pluginclient::upstream
