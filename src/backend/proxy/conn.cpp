#include "backend/proxy/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/format.h"

namespace proxy {
namespace {

// Waits are cut into slices so that cancellation (which can only be polled
// here) is noticed promptly.
constexpr auto kSlice = std::chrono::milliseconds(25);

// A socket BIO that writes with MSG_NOSIGNAL: a peer that vanished must give
// EPIPE, never a process-killing SIGPIPE.
int bioWrite(BIO* b, const char* data, int len) {
  // The descriptor is stored in the data pointer itself, not behind it, so there is nothing to
  // allocate or free.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  // The retry flag is what lets SSL_get_error report WANT_WRITE; without it a full send buffer
  // would look like a broken connection.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(fd, data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

int bioPuts(BIO* b, const char* s) { return bioWrite(b, s, static_cast<int>(std::strlen(s))); }

// Flush succeeds because send leaves nothing buffered here, and OpenSSL flushes during the
// handshake and takes a failure as fatal. Freeing the BIO does not close the descriptor, which
// still belongs to FdConn.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// OpenSSL refuses reads and writes on a BIO until init is set, so it is set at creation, although
// the descriptor follows later through BIO_set_data.
int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socketMethod() {
  // Built once, on first use, and never freed, because live BIOs keep pointing at it.
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pluma proxy socket");
    BIO_meth_set_write(bm, bioWrite);
    BIO_meth_set_read(bm, bioRead);
    BIO_meth_set_puts(bm, bioPuts);
    BIO_meth_set_ctrl(bm, bioCtrl);
    BIO_meth_set_create(bm, bioCreate);
    return bm;
  }();
  return m;
}

// The last OpenSSL reason on this thread, in the lower-case form errors
// use; an alert from the peer reads "remote error: tls: <alert>".
std::string sslError() {
  // Peeking takes the newest entry and has to come before the queue is emptied.
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  std::string reason = r ? r : "handshake failure";
  constexpr std::string_view kAlert = " alert ";
  // For example, "tlsv1 alert protocol version" becomes "remote error: tls: protocol version",
  // while a reason without an alert is kept whole after "tls: ".
  if (size_t a = reason.find(kAlert);
      a != std::string::npos && (reason.rfind("tls", 0) == 0 || reason.rfind("ssl", 0) == 0))
    return "remote error: tls: " + reason.substr(a + kAlert.size());
  return "tls: " + reason;
}

base::Error errnoError(int err) { return base::Error::New(base::ErrnoText(err)); }

}  // namespace

const base::Error& ErrIOTimeout() {
  static const base::Error e = base::Error::Sentinel("i/o timeout");
  return e;
}

IOControl::IOControl(base::Context ctx, std::optional<Clock::time_point> deadline)
    : ctx_(std::move(ctx)), deadline_(deadline) {
  // The earlier deadline wins: a context ending in 5 s beats an argument of 10 s. With neither
  // present, Wait has no time limit.
  if (auto d = ctx_.Deadline(); d && (!deadline_ || *d < *deadline_)) deadline_ = d;
  if (const int* fd = ctx_.Value(kHangupFdKey)) hangupFd_ = *fd;
}

base::Error IOControl::Wait(int fd, short events) const {
  while (true) {
    // A passed deadline reads as a network timeout, as socket deadlines do.
    if (auto err = ctx_.Err()) return base::Is(err, base::ErrDeadlineExceeded()) ? ErrIOTimeout() : err;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kSlice);
    if (deadline_) {
      auto left = *deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) return ErrIOTimeout();
      // Rounded up, because 0.4 ms cut down to 0 would make the loop spin until the deadline. With
      // 10 ms left the wait is 10 ms, with 200 ms it is one 25 ms slice.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    pollfd p[2] = {{fd, events, 0}, {hangupFd_, POLLRDHUP, 0}};
    int n = ::poll(p, hangupFd_ >= 0 ? 2 : 1, static_cast<int>(wait.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno);
    }
    // Checked before the awaited descriptor, so a dial whose client has gone fails even if its own
    // socket has just become ready.
    if (hangupFd_ >= 0 && (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLIN)))
      return base::Error::New("operation was canceled");
    // Error and hang-up bits count as ready too, since poll reports them unasked; the caller's
    // next call on the socket then finds out what happened.
    if (p[0].revents) return {};
  }
}

FdConn::~FdConn() {
  if (fd_ >= 0) ::close(fd_);
}

int FdConn::Release() {
  int fd = fd_;
  // With -1 here the destructor closes nothing, so the caller must close the returned descriptor.
  fd_ = -1;
  return fd;
}

IOResult FdConn::TryRead(char* buf, size_t len) {
  while (true) {
    ssize_t n = ::recv(fd_, buf, len, 0);
    if (n > 0) {
      IOResult r{IOStatus::Ok, static_cast<size_t>(n), {}};
      // 100 bytes into a 4096-byte buffer sets drained; a full buffer leaves it false, as more may
      // be waiting.
      r.drained = static_cast<size_t>(n) < len;
      return r;
    }
    // Zero means the peer has finished sending, provided len is not 0, since an empty receive
    // returns 0 as well.
    if (n == 0) return {IOStatus::Eof, 0, {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IOStatus::WantRead, 0, {}};
    return {IOStatus::Failed, 0, errnoError(errno)};
  }
}

IOResult FdConn::TryWrite(const char* buf, size_t len) {
  while (true) {
    ssize_t n = ::send(fd_, buf, len, MSG_NOSIGNAL);
    // This may be fewer than len bytes when the send buffer fills up; the caller has to go on from
    // there, as WriteAll does.
    if (n >= 0) return {IOStatus::Ok, static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IOStatus::WantWrite, 0, {}};
    return {IOStatus::Failed, 0, errnoError(errno)};
  }
}

base::Result<std::unique_ptr<TLSConn>> TLSConn::Handshake(std::unique_ptr<FdConn> tcp, SSL_CTX* ctx,
                                                          const std::string& serverName, const IOControl& io) {
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return base::Error::New(sslError());
  BIO* bio = BIO_new(socketMethod());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(tcp->Fd())));
  SSL_set_bio(ssl, bio, bio);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Whole records (and whatever follows them) in one receive instead of a
  // header read and a body read per record; what is read ahead is handed
  // out by the next reads before the socket is asked again.
  SSL_set_read_ahead(ssl, 1);
  if (!serverName.empty()) {
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    SSL_set1_host(ssl, serverName.c_str());
  }
  std::unique_ptr<TLSConn> conn(new TLSConn(std::move(tcp), ssl));
  while (true) {
    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc == 1) return conn;
    int e = SSL_get_error(ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto err = io.Wait(conn->Fd(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return err;
      continue;
    }
    conn->shutdown_ = true;  // nothing to close politely
    long verify = SSL_get_verify_result(ssl);
    if (e == SSL_ERROR_SSL && verify != X509_V_OK) {
      ERR_clear_error();
      return base::Error::New(std::string("tls: failed to verify certificate: ") +
                              X509_verify_cert_error_string(verify));
    }
    if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) {
      int saved = errno;
      ERR_clear_error();
      if (e == SSL_ERROR_ZERO_RETURN || saved == 0) return base::Error::New("EOF");
      return base::Error::New("read tcp " + conn->RemoteAddr() + ": " + base::ErrnoText(saved));
    }
    return base::Error::New(sslError());
  }
}

TLSConn::~TLSConn() {
  // Must come before SSL_free. tcp_ is destroyed after this body, so the socket is still open for
  // the close_notify.
  Shutdown();
  SSL_free(ssl_);
}

void TLSConn::Shutdown() {
  // Makes repeated calls harmless. The flag is also set after fatal errors, when OpenSSL does not
  // allow SSL_shutdown.
  if (shutdown_) return;
  shutdown_ = true;
  ERR_clear_error();
  SSL_shutdown(ssl_);  // one non-blocking attempt: sends close_notify when possible
  ERR_clear_error();
}

IOResult TLSConn::mapResult(int ok, size_t n) {
  if (ok == 1) return {IOStatus::Ok, n, {}};
  // The _ex calls signal failure with 0, so that is the value passed on for SSL_get_error to
  // interpret.
  int e = SSL_get_error(ssl_, 0);
  switch (e) {
    // A write can want reading and a read can want writing, since TLS exchanges messages of its
    // own. Callers must wait for the direction in the result, not for the one they asked for.
    case SSL_ERROR_WANT_READ:
      return {IOStatus::WantRead, 0, {}};
    case SSL_ERROR_WANT_WRITE:
      return {IOStatus::WantWrite, 0, {}};
    // The peer sent close_notify. shutdown_ stays false, so our own is still sent later.
    case SSL_ERROR_ZERO_RETURN:
      return {IOStatus::Eof, 0, {}};
    case SSL_ERROR_SYSCALL: {
      int saved = errno;
      ERR_clear_error();
      shutdown_ = true;
      if (saved == 0) return {IOStatus::Eof, 0, {}};
      return {IOStatus::Failed, 0, errnoError(saved)};
    }
    default:
      shutdown_ = true;
      // The final true sets complete, so ReadFull and WriteAll pass this text on without a "read
      // tcp" or "write tcp" prefix.
      return {IOStatus::Failed, 0, base::Error::New(sslError()), true};
  }
}

IOResult TLSConn::TryRead(char* buf, size_t len) {
  ERR_clear_error();
  size_t n = 0;
  int ok = SSL_read_ex(ssl_, buf, len, &n);
  IOResult r = mapResult(ok, n);
  // A short read is not enough here: with read-ahead, bytes may already sit inside the session,
  // where polling the socket cannot see them. Waiting then could stall although data is there.
  r.drained = r.status == IOStatus::Ok && n < len && !SSL_has_pending(ssl_);
  return r;
}

IOResult TLSConn::TryWrite(const char* buf, size_t len) {
  ERR_clear_error();
  size_t n = 0;
  int ok = SSL_write_ex(ssl_, buf, len, &n);
  return mapResult(ok, n);
}

base::Error ReadFull(Conn& c, char* buf, size_t len, const IOControl& io) {
  size_t got = 0;
  while (got < len) {
    IOResult r = c.TryRead(buf + got, len - got);
    switch (r.status) {
      case IOStatus::Ok:
        got += r.n;
        break;
      case IOStatus::Eof:
        // With len 4, a close before the first byte gives "EOF" and one after 2 bytes gives
        // "unexpected EOF".
        return base::Error::New(got == 0 ? "EOF" : "unexpected EOF");
      case IOStatus::WantRead:
      case IOStatus::WantWrite:
        if (auto err = io.Wait(c.Fd(), r.status == IOStatus::WantRead ? POLLIN : POLLOUT)) {
          // Cancellation goes back without the prefix, as it says nothing about this peer.
          if (base::Is(err, ErrIOTimeout())) return base::Error::Wrap(err, "read tcp " + c.RemoteAddr());
          return err;
        }
        break;
      case IOStatus::Failed:
        return r.complete ? r.err : base::Error::Wrap(r.err, "read tcp " + c.RemoteAddr());
    }
  }
  return {};
}

base::Error WriteAll(Conn& c, const char* buf, size_t len, const IOControl& io) {
  // On an error the count of bytes already sent is lost, so the caller cannot resume the message
  // on this connection.
  size_t done = 0;
  while (done < len) {
    IOResult r = c.TryWrite(buf + done, len - done);
    switch (r.status) {
      case IOStatus::Ok:
        done += r.n;
        break;
      case IOStatus::Eof:
        return base::Error::New("EOF");
      case IOStatus::WantRead:
      case IOStatus::WantWrite:
        if (auto err = io.Wait(c.Fd(), r.status == IOStatus::WantRead ? POLLIN : POLLOUT)) {
          if (base::Is(err, ErrIOTimeout())) return base::Error::Wrap(err, "write tcp " + c.RemoteAddr());
          return err;
        }
        break;
      case IOStatus::Failed:
        return r.complete ? r.err : base::Error::Wrap(r.err, "write tcp " + c.RemoteAddr());
    }
  }
  return {};
}

base::Error SplitHostPort(std::string_view address, std::string& host, uint16_t& port) {
  std::string_view portText;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return base::Errorf("address %s: missing ']' in address", address);
    // "[::1]:1080" has its bracket at index 4, which gives host "::1" and port text "1080".
    host = std::string(address.substr(1, close - 1));
    if (close + 1 >= address.size() || address[close + 1] != ':')
      return base::Errorf("address %s: missing port in address", address);
    portText = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return base::Errorf("address %s: missing port in address", address);
    host = std::string(address.substr(0, colon));
    // The split is at the last colon, so another one in host means an IPv6 address without
    // brackets: "::1:80" could be read in two ways and is refused.
    if (host.find(':') != std::string::npos) return base::Errorf("address %s: too many colons in address", address);
    portText = address.substr(colon + 1);
  }
  // Five digits cannot overflow stoul, and the digit test refuses the signs and spaces it would
  // accept; 99999 is left to the range check. host is already written by now, so the outputs count
  // only on success.
  if (portText.empty() || portText.size() > 5 ||
      !std::all_of(portText.begin(), portText.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return base::Errorf("address %s: invalid port", address);
  unsigned long p = std::stoul(std::string(portText));
  if (p > 65535) return base::Errorf("address %s: invalid port", address);
  port = static_cast<uint16_t>(p);
  return {};
}

void SetKeepAlive(int fd, Duration period) {
  int on = period >= Duration::zero() ? 1 : 0;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (!on) return;
  // Zero asks for the usual 15 s period.
  auto secs = period == Duration::zero() ? std::chrono::seconds(15)
                                         : std::chrono::ceil<std::chrono::seconds>(period);
  // 1500 ms has become 2 s by now. The upper bound is the largest value Linux accepts; beyond it
  // setsockopt would fail and leave the system default.
  int s = static_cast<int>(std::clamp<long>(secs.count(), 1, 32767));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &s, sizeof s);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &s, sizeof s);
}

base::Result<std::unique_ptr<FdConn>> DialTCP(std::string_view address, Duration keepAlive, const IOControl& io) {
  std::string prefix = "dial tcp " + std::string(address);
  std::string host;
  uint16_t port = 0;
  if (auto err = SplitHostPort(address, host, port)) return base::Error::Wrap(err, "dial tcp");
  if (auto err = io.Ctx().Err()) return base::Error::Wrap(err, prefix);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  // An empty host is passed as null, which resolves to the loopback address because AI_PASSIVE is
  // not set.
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &res);
  if (gai != 0) return base::Errorf("dial tcp: lookup %s: %s", host, gai == EAI_NONAME ? "no such host" : gai_strerror(gai));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  // Keeps the latest failure, which is returned if no address connects.
  base::Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = base::Error::Wrap(errnoError(errno), prefix + ": socket");
      continue;
    }
    // conn owns fd from here, so moving on to the next address closes the failed socket.
    auto conn = std::make_unique<FdConn>(fd, std::string(address));
    // Handshake messages are small, and Nagle's algorithm could hold them back until earlier data
    // is acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SetKeepAlive(fd, keepAlive);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = base::Error::Wrap(errnoError(errno), prefix + ": connect");
      continue;
    }
    if (rc != 0) {
      // A timeout or cancellation ends the whole dial instead of trying the next address, since
      // the same io governs them all.
      if (auto err = io.Wait(fd, POLLOUT)) return base::Error::Wrap(err, prefix);
      // Writable means just that the attempt is over; SO_ERROR tells whether it succeeded.
      int soerr = 0;
      socklen_t l = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &l);
      if (soerr != 0) {
        last = base::Error::Wrap(errnoError(soerr), prefix + ": connect");
        continue;
      }
    }
    return conn;
  }
  return last ? last : base::Error::New(prefix + ": no address");
}

}  // namespace proxy
