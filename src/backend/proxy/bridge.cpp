#include "backend/proxy/bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "backend/proxy/client.h"
#include "backend/proxy/socks5.h"
#include "base/secret.h"

namespace proxy {
namespace {

constexpr size_t kMaxRememberedErrors = 256;

std::string randomHex(size_t bytes) {
  auto hex = base::RandomHex(bytes);
  if (!hex.ok()) throw std::runtime_error(hex.error().Message());
  return std::move(hex).value();
}

// The reply a failed dial gives the client: the proxy's own code when it
// sent one, else a general failure.
uint8_t replyFor(const base::Error& err) {
  std::string code = DialErrorCode(err);
  // Only a single digit from 1 to 8 is taken over: "5" gives 5, while an empty code, "9" or "10"
  // falls through to the general failure.
  if (code.size() == 1 && code[0] >= '1' && code[0] <= '8') return static_cast<uint8_t>(code[0] - '0');
  return socks5::kGeneralFailure;
}

void sendReply(Conn& c, uint8_t rep, const IOControl& io) {
  // The bound address and port, the last six bytes, are sent as zeros. A failed write is ignored
  // here; the caller goes on either way.
  const char r[10] = {socks5::kVersion, static_cast<char>(rep), 0, socks5::kAtypIPv4, 0, 0, 0, 0, 0, 0};
  (void)WriteAll(c, r, sizeof r, io);
}

// A byte queue of fixed capacity.
struct Buffer {
  explicit Buffer(size_t cap) : data(cap) {}
  std::vector<char> data;
  // The unread bytes are [r, w). space() counts only the room after w, so with capacity 10, r = 4
  // and w = 10 it is 0 until compact() moves the 6 bytes to the front and frees 4.
  size_t r = 0, w = 0;
  size_t size() const { return w - r; }
  size_t space() const { return data.size() - w; }
  char* readPtr() { return data.data() + r; }
  char* writePtr() { return data.data() + w; }
  void consumed(size_t n) {
    r += n;
    // An emptied buffer starts over at the front, which regains the full capacity without moving
    // bytes.
    if (r == w) r = w = 0;
  }
  void produced(size_t n) { w += n; }
  void compact() {
    if (r == 0) return;
    std::memmove(data.data(), data.data() + r, size());
    w -= r;
    r = 0;
  }
};

}  // namespace

Bridge::Bridge(std::shared_ptr<const ContextDialer> dialer, BridgeOptions options)
    : dialer_(std::move(dialer)), options_(options), user_(randomHex(16)), password_(randomHex(24)) {
  // Handshakes, replies and dials all run under this root, so one cancel reaches every worker.
  std::tie(root_, cancelRoot_) = base::Context::Background().WithCancel();
}

base::Result<std::shared_ptr<Bridge>> Bridge::Start(std::shared_ptr<const ContextDialer> dialer, BridgeOptions options) {
  if (!dialer) throw std::invalid_argument("proxy bridge needs a dialer");
  std::shared_ptr<Bridge> b(new Bridge(std::move(dialer), options));
  // On failure b is released here, and the destructor closes whatever descriptors listen() had
  // opened.
  if (auto err = b->listen()) return err;
  // The thread gets a raw pointer: a shared one would keep the bridge alive for ever. The
  // destructor joins the thread, so the pointer outlasts its use.
  b->acceptThread_ = std::thread([raw = b.get()] { raw->acceptLoop(); });
  return b;
}

// Callers with equal option keys share one running bridge for as long as one of them holds it,
// since the map has only weak references. The lock is held through Start, so two simultaneous
// first callers can't start two bridges. A failure is not stored, and the next call tries again.
base::Result<std::shared_ptr<Bridge>> Bridge::Shared(const Options& opts) {
  static std::mutex mu;  // guards bridges
  static auto* bridges = new std::map<std::string, std::weak_ptr<Bridge>>();
  std::string key = OptionsKey(opts);
  std::lock_guard lock(mu);
  for (auto it = bridges->begin(); it != bridges->end();) it = it->second.expired() ? bridges->erase(it) : std::next(it);
  if (auto it = bridges->find(key); it != bridges->end())
    if (auto b = it->second.lock()) return b;
  auto dialer = Client(opts).NewSecureSocksProxyContextDialer();
  if (!dialer.ok()) return dialer.error();
  auto b = Start(std::move(*dialer));
  if (!b.ok()) return b.error();
  (*bridges)[key] = *b;
  return b;
}

base::Error Bridge::listen() {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) return base::Error::New("proxy bridge: eventfd: " + base::ErrnoText(errno));
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return base::Error::New("proxy bridge: socket: " + base::ErrnoText(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return base::Error::New("proxy bridge: bind: " + base::ErrnoText(errno));
  if (::listen(listenFd_, 512) != 0) return base::Error::New("proxy bridge: listen: " + base::ErrnoText(errno));
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  return {};
}

// The order matters: signal first, then join the accept thread so that no more workers are added,
// then join the workers, and close the descriptors last because the threads poll them.
Bridge::~Bridge() {
  if (stopFd_ >= 0) {
    // The eventfd is never read back here, so this one write keeps it readable and wakes the
    // accept loop and all relays alike.
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
  if (cancelRoot_) cancelRoot_();
  if (acceptThread_.joinable()) acceptThread_.join();
  std::list<Worker> workers;
  {
    // The list is moved out so that the joins run without holding the lock.
    std::lock_guard lock(workersMu_);
    workers.swap(workers_);
  }
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

base::Result<std::string> Bridge::URL() const {
  if (listenFd_ < 0) return base::Error::New("proxy bridge is not listening");
  // Hex credentials need no escaping in a URL. The result contains the password in clear text.
  return "socks5h://" + user_ + ":" + password_ + "@127.0.0.1:" + std::to_string(port_);
}

Bridge::Stats Bridge::GetStats() const {
  // The counters are loaded one after another, so under load they may not belong to the same
  // instant.
  return Stats{accepted_.load(), authFailures_.load(), dialFailures_.load(), relayed_.load(), active_.load()};
}

// Hands over the error of the connection that came from clientPort, the client's local port, and
// forgets it; asking again gives an empty error.
base::Error Bridge::TakeDialError(uint16_t clientPort) {
  std::lock_guard lock(errorsMu_);
  auto it = dialErrors_.find(clientPort);
  if (it == dialErrors_.end()) return {};
  base::Error err = std::move(it->second);
  dialErrors_.erase(it);
  return err;
}

void Bridge::recordDialError(uint16_t port, base::Error err) {
  std::lock_guard lock(errorsMu_);
  // A port still in the map gets its error replaced without a second queue entry.
  if (!dialErrors_.count(port)) errorOrder_.push_back(port);
  dialErrors_[port] = std::move(err);
  while (errorOrder_.size() > kMaxRememberedErrors) {
    dialErrors_.erase(errorOrder_.front());
    errorOrder_.pop_front();
  }
}

void Bridge::reapFinished() {
  std::lock_guard lock(workersMu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done.load()) {
      // done is the last thing a worker sets, so this join hardly waits.
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Bridge::acceptLoop() {
  while (true) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // The one-second timeout lets finished workers be reaped even when no connection arrives.
    int n = ::poll(p, 2, 1000);
    // After EINTR revents are still zero, so the loop just polls again.
    if (n < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    reapFinished();
    if (!(p[0].revents & POLLIN)) continue;
    while (true) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;  // EAGAIN or a transient error: back to polling
      accepted_++;
      int one = 1;  // the relay forwards what it has at once; no small-write delays
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Only this thread raises active_, so the limit can't be overrun between the check and the
      // increment. A connection over the limit is closed without a SOCKS reply, though accepted_
      // has counted it.
      if (active_.load() >= options_.MaxConnections) {
        ::close(fd);
        continue;
      }
      active_++;
      uint16_t peerPort = ntohs(peer.sin_port);
      std::lock_guard lock(workersMu_);
      workers_.emplace_back();
      // The thread keeps this reference for w.done; list elements stay at their address while
      // others are added or erased.
      Worker& w = workers_.back();
      w.thread = std::thread([this, fd, peerPort, &w] {
        pthread_setname_np(pthread_self(), "pluma-proxy");
        serve(fd, peerPort);
        active_--;
        w.done.store(true);
      });
    }
  }
}

bool Bridge::clientHandshake(Conn& client, std::string& target, uint8_t& failReply) {
  IOControl io(root_, Clock::now() + options_.HandshakeTimeout);
  failReply = 0;
  uint8_t head[2];
  if (ReadFull(client, reinterpret_cast<char*>(head), 2, io)) return false;
  if (head[0] != socks5::kVersion || head[1] == 0) return false;
  std::string methods(head[1], '\0');
  if (ReadFull(client, methods.data(), methods.size(), io)) return false;
  if (methods.find(static_cast<char>(socks5::kMethodUserPass)) == std::string::npos) {
    authFailures_++;
    const char no[2] = {socks5::kVersion, static_cast<char>(socks5::kMethodNoAcceptable)};
    (void)WriteAll(client, no, 2, io);
    return false;
  }
  const char sel[2] = {socks5::kVersion, socks5::kMethodUserPass};
  if (WriteAll(client, sel, 2, io)) return false;

  uint8_t ver[2];
  if (ReadFull(client, reinterpret_cast<char*>(ver), 2, io) || ver[0] != 0x01) return false;
  std::string user(ver[1], '\0');
  if (ReadFull(client, user.data(), user.size(), io)) return false;
  uint8_t plen;
  if (ReadFull(client, reinterpret_cast<char*>(&plen), 1, io)) return false;
  std::string pass(plen, '\0');
  if (ReadFull(client, pass.data(), pass.size(), io)) return false;
  // Both compared in full so timing does not tell which one was wrong.
  bool userOK = base::SecretsEqual(user, user_);
  bool passOK = base::SecretsEqual(pass, password_);
  bool ok = userOK && passOK;
  if (!ok) authFailures_++;
  const char status[2] = {0x01, static_cast<char>(ok ? 0x00 : 0x01)};
  if (WriteAll(client, status, 2, io) || !ok) return false;

  uint8_t req[4];
  if (ReadFull(client, reinterpret_cast<char*>(req), 4, io) || req[0] != socks5::kVersion) return false;
  std::string host;
  switch (req[3]) {
    case socks5::kAtypIPv4: {
      unsigned char a[4];
      if (ReadFull(client, reinterpret_cast<char*>(a), 4, io)) return false;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, a, text, sizeof text);
      host = text;
      break;
    }
    case socks5::kAtypIPv6: {
      unsigned char a[16];
      if (ReadFull(client, reinterpret_cast<char*>(a), 16, io)) return false;
      char text[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, a, text, sizeof text);
      host = std::string("[") + text + "]";
      break;
    }
    case socks5::kAtypDomain: {
      uint8_t l;
      if (ReadFull(client, reinterpret_cast<char*>(&l), 1, io) || l == 0) return false;
      host.assign(l, '\0');
      if (ReadFull(client, host.data(), host.size(), io)) return false;
      break;
    }
    default:
      failReply = socks5::kAddressTypeNotSupported;
      return false;
  }
  uint8_t port[2];
  if (ReadFull(client, reinterpret_cast<char*>(port), 2, io)) return false;
  if (req[1] != socks5::kCmdConnect) {
    failReply = socks5::kCommandNotSupported;
    return false;
  }
  target = host + ":" + std::to_string((port[0] << 8) | port[1]);
  return true;
}

void Bridge::serve(int fd, uint16_t peerPort) {
  FdConn client(fd, "127.0.0.1:" + std::to_string(peerPort));
  std::string target;
  uint8_t failReply = 0;
  if (!clientHandshake(client, target, failReply)) {
    if (failReply) sendReply(client, failReply, IOControl(root_, Clock::now() + options_.HandshakeTimeout));
    return;
  }
  // The client hanging up cancels the dial it asked for.
  base::Context ctx = root_.WithValue(kHangupFdKey, fd);
  auto upstream = dialer_->DialContext(ctx, "tcp", target);
  // A fresh deadline, because the dial may have used up more than the handshake's time.
  IOControl replyIO(root_, Clock::now() + options_.HandshakeTimeout);
  if (!upstream.ok()) {
    dialFailures_++;
    // Recorded before the reply goes out, so a client that sees the failure can already fetch the
    // error with TakeDialError.
    recordDialError(peerPort, upstream.error());
    sendReply(client, replyFor(upstream.error()), replyIO);
    return;
  }
  sendReply(client, socks5::kSucceeded, replyIO);
  relayed_++;
  relay(client, **upstream);
  (*upstream)->Shutdown();
}

// Moves bytes both ways until one side ends (after passing on what it sent)
// or nothing moves for IdleTimeout. Either side may be TLS, whose reads can
// need writes and the other way round; a write that must be repeated is
// repeated with the same length.
void Bridge::relay(Conn& client, Conn& upstream) {
  Buffer c2u(options_.BufferSize), u2c(options_.BufferSize);
  bool clientEof = false, upEof = false;
  IOStatus upReadBlocked = IOStatus::Ok, upWriteBlocked = IOStatus::Ok;
  IOStatus cliReadBlocked = IOStatus::Ok, cliWriteBlocked = IOStatus::Ok;
  // Length of a write that was blocked and must be repeated; 0 when there is none.
  size_t upPendingWrite = 0, cliPendingWrite = 0;
  auto lastActivity = Clock::now();
  bool cliRd = true, cliWr = true, upRd = true, upWr = true;  // worth trying

  // A drained side counts as blocked on reading: its next read would only
  // say so, and the wait reports it readable again at once if more came.
  auto transfer = [](Conn& from, Buffer& buf, bool& eof, IOStatus& blocked) -> int {
    // A full buffer stops reading from this side until the other side takes bytes, which bounds
    // the memory used per connection.
    if (eof || buf.space() == 0) return 0;
    IOResult r = from.TryRead(buf.writePtr(), buf.space());
    blocked = IOStatus::Ok;
    switch (r.status) {
      case IOStatus::Ok:
        buf.produced(r.n);
        if (r.drained) blocked = IOStatus::WantRead;
        return 1;
      // Counts as progress, so another pass runs and can flush what is still buffered.
      case IOStatus::Eof: eof = true; return 1;
      case IOStatus::WantRead:
      case IOStatus::WantWrite: blocked = r.status; return 0;
      case IOStatus::Failed: return -1;
    }
    return -1;
  };
  auto flush = [](Conn& to, Buffer& buf, size_t& pending, IOStatus& blocked) -> int {
    if (buf.size() == 0) return 0;
    // Bytes that arrived since the blocked attempt wait their turn: if 1000 were blocked and 500
    // came later, 1000 are offered again, not 1500.
    size_t len = pending ? pending : buf.size();
    IOResult r = to.TryWrite(buf.readPtr(), len);
    blocked = IOStatus::Ok;
    switch (r.status) {
      case IOStatus::Ok: pending = 0; buf.consumed(r.n); return 1;
      case IOStatus::WantRead:
      case IOStatus::WantWrite: pending = len; blocked = r.status; return 0;
      case IOStatus::Eof:
      case IOStatus::Failed: return -1;
    }
    return -1;
  };

  while (true) {
    bool progress = true;
    while (progress) {
      // Each read comes right before the write of the same buffer, so bytes can be passed on in
      // the pass that read them.
      progress = false;
      int rc;
      // Only directions that may move are tried: no system call that is
      // known to end in "would block".
      if (cliRd) {
        if ((rc = transfer(client, c2u, clientEof, cliReadBlocked)) < 0) return;
        progress |= rc > 0;
        cliRd = cliReadBlocked == IOStatus::Ok;
      }
      if (upWr) {
        if ((rc = flush(upstream, c2u, upPendingWrite, upWriteBlocked)) < 0) return;
        progress |= rc > 0;
        upWr = upWriteBlocked == IOStatus::Ok;
      }
      if (upRd) {
        if ((rc = transfer(upstream, u2c, upEof, upReadBlocked)) < 0) return;
        progress |= rc > 0;
        upRd = upReadBlocked == IOStatus::Ok;
      }
      if (cliWr) {
        if ((rc = flush(client, u2c, cliPendingWrite, cliWriteBlocked)) < 0) return;
        progress |= rc > 0;
        cliWr = cliWriteBlocked == IOStatus::Ok;
      }
      if (progress) lastActivity = Clock::now();
      // Not while a write is pending: compacting would move the bytes that the repeated write has
      // to present again.
      if (c2u.space() == 0 && upPendingWrite == 0) c2u.compact();
      if (u2c.space() == 0 && cliPendingWrite == 0) u2c.compact();
    }
    // One side finished and everything it sent is passed on: done.
    if ((clientEof && c2u.size() == 0) || (upEof && u2c.size() == 0)) return;

    short cliEv = 0, upEv = 0;
    auto want = [](IOStatus s) -> short { return s == IOStatus::WantWrite ? POLLOUT : POLLIN; };
    if (!clientEof && c2u.space() > 0) cliEv |= want(cliReadBlocked);
    // A blocked TLS write may need incoming data first; waiting for POLLOUT would then return at
    // once without helping.
    if (u2c.size() > 0) cliEv |= cliWriteBlocked == IOStatus::WantRead ? POLLIN : POLLOUT;
    if (!upEof && u2c.space() > 0) upEv |= want(upReadBlocked);
    if (c2u.size() > 0) upEv |= upWriteBlocked == IOStatus::WantRead ? POLLIN : POLLOUT;

    auto idleLeft = options_.IdleTimeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastActivity);
    if (idleLeft <= std::chrono::milliseconds::zero()) return;
    // A side with nothing to wait for is left out, or its hang-up would spin the loop.
    pollfd p[3] = {{cliEv ? client.Fd() : -1, cliEv, 0}, {upEv ? upstream.Fd() : -1, upEv, 0}, {stopFd_, POLLIN, 0}};
    // Waits at most 60 seconds at a time. With 90 seconds left it wakes after 60, finds nothing to
    // try, waits the remaining 30 and then ends above.
    int n = ::poll(p, 3, static_cast<int>(std::min<long>(idleLeft.count(), 60000)));
    if (n < 0 && errno != EINTR) return;
    if (p[2].revents) return;
    // Either event re-enables both directions, since a TLS read may have been waiting to write and
    // a write to read.
    if (p[0].revents) cliRd = cliWr = true;
    if (p[1].revents) upRd = upWr = true;
    // Hang-ups and errors show up as readable/writable; the next attempt reports them.
    if ((p[0].revents | p[1].revents) & (POLLERR | POLLHUP)) lastActivity = Clock::now();
  }
}

}  // namespace proxy
