/*
 * Accepts host connections on the public Unix socket and gives each one a yamux session on its own
 * thread, whose streams dial the gRPC server's private socket. Listen binds and creates the
 * directory, the gRPC server is then started on ServerAddress(), and Start launches the accept
 * thread, so streams find a server to dial. Accept thread and Close share the session list under
 * mu_, while a pipe tells the accept thread to end. Close stops accepting before it ends sessions,
 * and deletes the socket files last.
 */
#include "backend/grpcplugin/multiplex_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backend/grpcplugin/yamux_session.h"

namespace grpcplugin {

namespace {

std::string errnoText(int err) {
  std::string s = strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Strictly less, so that a terminating zero still fits: with the 108-byte sun_path of Linux the
// longest accepted path has 107 bytes.
bool fitsSocketPath(const std::string& path) { return path.size() < sizeof(sockaddr_un{}.sun_path); }

// The caller must have checked the path with fitsSocketPath, as memcpy copies all of it. The
// zeroed struct supplies the terminator.
sockaddr_un socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// A connection to the gRPC server's private socket, or -1.
int dialServer(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr = socketAddress(path);
  int r;
  do {
    r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR);
  if (r != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A fresh 0700 directory for the server's socket: next to the public
// socket when the path fits a socket address, else in the temporary
// directory.
base::Result<std::string> makePrivateDir(const std::string& publicPath) {
  // The slash is kept: "/run/p/plugin7" gives "/run/p/". A path without a slash gives an empty
  // prefix, hence the working directory, because npos + 1 is 0.
  std::string near = publicPath.substr(0, publicPath.rfind('/') + 1);
  const char* tmp = getenv("TMPDIR");
  std::string fallback = std::string(tmp && *tmp ? tmp : "/tmp") + "/";
  for (const std::string& base : {near, fallback}) {
    std::string tmpl = base + "pluma-grpc-XXXXXX";
    // mkdtemp replaces the six X in place, so the length tested here is that of the final path.
    if (!fitsSocketPath(tmpl + "/server.sock")) continue;
    if (mkdtemp(tmpl.data())) return tmpl;  // mkdtemp creates it with mode 0700
    // The fallback is for length alone: when mkdtemp fails in the first directory that is short
    // enough, the error is returned and the next one is not tried.
    return base::Error::New("mkdtemp " + tmpl + ": " + errnoText(errno));
  }
  return base::Error::New("no directory short enough for a socket next to " + publicPath);
}

}  // namespace

bool MultiplexRequested(const std::string& value) {
  return value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" || value == "True";
}

base::Result<std::unique_ptr<MultiplexListener>> MultiplexListener::Listen(const std::string& publicPath) {
  if (!fitsSocketPath(publicPath)) return base::Error::New("listen unix " + publicPath + ": path too long");
  std::unique_ptr<MultiplexListener> l(new MultiplexListener());
  l->publicPath_ = publicPath;
  auto dir = makePrivateDir(publicPath);
  if (!dir.ok()) return dir.error();
  l->privateDir_ = *dir;
  l->serverPath_ = *dir + "/server.sock";

  l->listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->listenFd_ < 0) return base::Error::New("socket: " + errnoText(errno));
  sockaddr_un addr = socketAddress(publicPath);
  // From here the kernel queues connecting hosts, so one that connects before Start waits in the
  // backlog rather than being refused.
  if (bind(l->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(l->listenFd_, 128) != 0)
    return base::Error::New("listen unix " + publicPath + ": " + errnoText(errno));
  if (pipe2(l->wake_, O_CLOEXEC) != 0) return base::Error::New("pipe: " + errnoText(errno));
  return l;
}

// Close joins the accept thread first, so the pipe it polls is closed when nobody uses it. The
// listening descriptor is already -1 by then.
MultiplexListener::~MultiplexListener() {
  Close();
  for (int fd : {listenFd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

void MultiplexListener::Start() { acceptor_ = std::thread([this] { acceptLoop(); }); }

void MultiplexListener::acceptLoop() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake byte is never read, so the pipe stays readable and a Close that writes before this
    // poll begins is still noticed.
    if (r < 0 || fds[1].revents != 0) return;
    int conn = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Must come before the lock below: reapFinished takes mu_ itself, and std::mutex is not
    // recursive. Ended sessions are thus joined when the next connection arrives, or in Close.
    reapFinished();
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(conn);
      return;
    }
    Running run;
    // Copied so that the dial callback holds no pointer to the listener.
    std::string serverPath = serverPath_;
    run.session = std::make_shared<yamux::Session>(conn, [serverPath] { return dialServer(serverPath); });
    run.done = std::make_shared<std::atomic<bool>>(false);
    // The thread holds its own references to session and flag, so moving run into the list does
    // not affect it. The flag is set last, which keeps the join in reapFinished short.
    run.thread = std::thread([session = run.session, done = run.done] {
      session->Run();
      done->store(true);
    });
    sessions_.push_back(std::move(run));
  }
}

void MultiplexListener::reapFinished() {
  std::list<Running> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // Taken before the splice, which moves the node to the other list; advancing it afterwards
      // would walk through finished instead.
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), sessions_, it);
      it = next;
    }
  }
  // Joined outside the lock, so waiting for a thread does not hold up other users of mu_.
  for (auto& f : finished) f.thread.join();
}

void MultiplexListener::Close() {
  if (closed_) return;
  closed_ = true;
  if (wake_[1] >= 0) {
    char c = 1;
    ssize_t n = write(wake_[1], &c, 1);
    (void)n;
  }
  // Once the accept thread is gone no session can be added, so the swap below catches all that
  // remain.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Running> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    all.swap(sessions_);
  }
  // All sessions are told to close before the first join, so they wind down side by side instead
  // of one after another.
  for (auto& s : all) s.session->Close();
  for (auto& s : all) s.thread.join();
  if (listenFd_ >= 0) {
    close(listenFd_);
    listenFd_ = -1;
  }
  unlink(publicPath_.c_str());
  if (!serverPath_.empty()) unlink(serverPath_.c_str());
  // rmdir removes empty directories only, so the socket file has to go first.
  if (!privateDir_.empty()) rmdir(privateDir_.c_str());
}

}  // namespace grpcplugin
