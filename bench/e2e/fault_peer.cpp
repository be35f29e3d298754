/*
 * Runs a small HTTP server on a loopback port that answers each request with a good, slow, broken
 * or missing response, as its mode says. One thread accepts connections and gives each its own
 * thread, which reads request heads and answers them until a fault, a failed write or the stop
 * flag ends it. The mutex guards the connection list and the closing of descriptors. Destruction
 * sets the flag, wakes sleeping and blocked threads, then joins the acceptor before the connection
 * threads.
 */
#include "fault_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "support/socket_io.h"

namespace e2ebench {

namespace {

// The length is what the client is told to expect; callers that simulate a cut answer send fewer
// bytes than this.
std::string head(const std::string& status, const std::string& contentType, size_t length) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
         std::to_string(length) + "\r\nConnection: keep-alive\r\n\r\n";
}

const char* kHtml503 =
    "<html>\r\n<head><title>503 Service Temporarily Unavailable</title></head>\r\n<body>\r\n"
    "<center><h1>503 Service Temporarily Unavailable</h1></center>\r\n</body>\r\n</html>\r\n";

}  // namespace

FaultPeer::FaultPeer(PeerMode mode, std::string body, std::chrono::milliseconds stall)
    : mode_(mode), body_(std::move(body)), stall_(stall) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 512) != 0)
    throw std::runtime_error("fault peer: cannot listen on 127.0.0.1");
  // The port was left at 0, so the kernel picked a free one; it is read back here.
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultPeer::~FaultPeer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock so that a thread about to wait in sleepUnlessStopped cannot miss the
    // wake-up, and acceptLoop cannot add a connection after the loop below has passed.
    stop_ = true;
    // Wake blocked reads of open connections; each thread closes its own fd.
    for (auto& c : conns_)
      if (!c.closed) shutdown(c.fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  // Once the acceptor is gone the list no longer changes, so the last loop needs no lock. Holding
  // it there would deadlock, since connection threads take it to close.
  acceptor_.join();
  close(listenFd_);
  for (auto& c : conns_) c.thread.join();
}

void FaultPeer::acceptLoop() {
  while (!stop_) {
    struct pollfd p {listenFd_, POLLIN, 0};
    // The 100 ms limit lets the loop notice the stop flag when no client connects.
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) {
      close(fd);
      break;
    }
    // Finished connection threads are reaped as new ones come in.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (!it->closed) {
        ++it;
        continue;
      }
      // The thread sets closed in its last locked section, so this join under the lock is brief.
      it->thread.join();
      it = conns_.erase(it);
    }
    conn& c = conns_.emplace_back();
    c.fd = fd;
    // The thread keeps a reference to its list entry, so entries must stay in place while it runs.
    c.thread = std::thread([this, &c] {
      bool reset = serve(c.fd);
      std::lock_guard<std::mutex> lock(mu_);
      if (reset) {
        // A zero linger time sends a reset instead of a clean end.
        struct linger lg {1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      }
      close(c.fd);
      // Closing and marking happen under one lock, so the destructor never shuts down a descriptor
      // number that has since been reused.
      c.closed = true;
    });
  }
}

// True when the whole time passed, false as soon as the peer is stopping.
bool FaultPeer::sleepUnlessStopped(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !stopped_.wait_for(lock, d, [this] { return stop_.load(); });
}

bool FaultPeer::readRequestHead(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (got.size() > 65536) return false;
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return false;
    got.append(buf, static_cast<size_t>(r));
  }
  return true;  // the plugin sends GET requests without bodies
}

// Returns true when the caller should reset the connection, false for an ordinary close.
bool FaultPeer::serve(int fd) {
  bool open = true;
  while (open && !stop_ && readRequestHead(fd)) {
    // The count spans connections, so a new connection continues the cycle: in Mixed, n = 7 gives
    // 7 % 6 = 1, a reset mid-body.
    uint64_t n = requests_++;
    const std::string ok = head("200 OK", "application/json", body_.size());
    switch (mode_) {
      case PeerMode::ResetMidBody:
        support::WriteAll(fd, ok);
        // With a 300-byte body the head promises 300 bytes but only 100 follow.
        support::WriteAll(fd, body_.data(), body_.size() / 3);
        return true;
      case PeerMode::Stall:
        // Even requests wait before the head, odd ones halfway through the body.
        if (n % 2 == 0) {
          open = sleepUnlessStopped(stall_) && support::WriteAll(fd, ok + body_);
        } else {
          size_t half = body_.size() / 2;
          open = support::WriteAll(fd, ok) && support::WriteAll(fd, body_.data(), half) && sleepUnlessStopped(stall_) &&
                 support::WriteAll(fd, body_.data() + half, body_.size() - half);
        }
        break;
      case PeerMode::Mixed:
        switch (n % 6) {
          case 0:
            open = support::WriteAll(fd, ok + body_);
            break;
          case 1:
            support::WriteAll(fd, ok);
            support::WriteAll(fd, body_.data(), body_.size() / 3);
            return true;
          case 2:
            open = support::WriteAll(fd, head("503 Service Temporarily Unavailable", "text/html", strlen(kHtml503)) + kHtml503);
            break;
          case 3: {
            std::string cut = body_.substr(0, body_.size() / 2);  // complete message, broken JSON
            open = support::WriteAll(fd, head("200 OK", "application/json", cut.size()) + cut);
            break;
          }
          case 4: {
            size_t half = body_.size() / 2;
            open = support::WriteAll(fd, ok) && support::WriteAll(fd, body_.data(), half) && sleepUnlessStopped(stall_) &&
                   support::WriteAll(fd, body_.data() + half, body_.size() - half);
            break;
          }
          default:
            open = false;  // closed without an answer
            break;
        }
        break;
    }
  }
  return false;
}

}  // namespace e2ebench
