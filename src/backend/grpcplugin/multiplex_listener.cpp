#include "backend/grpcplugin/multiplex_listener.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backend/grpcplugin/yamux_loop.h"
#include "base/strings.h"

namespace grpcplugin {

namespace {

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

// How long a new stream's connection may wait for the gRPC server to take
// it (only when its accept queue is full): the relay's thread waits with it.
constexpr timeval kDialTimeout = {1, 0};

// A connection to the gRPC server's private socket, or -1.
int dialServer(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kDialTimeout, sizeof kDialTimeout);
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
  std::string near = publicPath.substr(0, publicPath.rfind('/') + 1);
  const char* tmp = getenv("TMPDIR");
  std::string fallback = std::string(tmp && *tmp ? tmp : "/tmp") + "/";
  for (const std::string& base : {near, fallback}) {
    std::string tmpl = base + "pluma-grpc-XXXXXX";
    if (!fitsSocketPath(tmpl + "/server.sock")) continue;
    if (mkdtemp(tmpl.data())) return tmpl;  // mkdtemp creates it with mode 0700
    return base::Error::New("mkdtemp " + tmpl + ": " + base::ErrnoText(errno));
  }
  return base::Error::New("no directory short enough for a socket next to " + publicPath);
}

// Each relayed stream holds two descriptors (the relay's end and the gRPC
// server's end of its connection): streams may use three quarters of the
// descriptor limit, so that past it a host hears a reset while the process
// still has descriptors for sessions, upstream requests and logs.
size_t streamsForDescriptors(size_t fallback) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return fallback;
  return std::clamp<size_t>(static_cast<size_t>(lim.rlim_cur) * 3 / 8, 16, fallback);
}

}  // namespace

bool MultiplexRequested(const std::string& value) {
  return base::ParseBoolText(value).value_or(false);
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
  if (l->listenFd_ < 0) return base::Error::New("socket: " + base::ErrnoText(errno));
  sockaddr_un addr = socketAddress(publicPath);
  if (bind(l->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(l->listenFd_, 128) != 0)
    return base::Error::New("listen unix " + publicPath + ": " + base::ErrnoText(errno));
  std::string serverPath = l->serverPath_;
  yamux::Limits limits;
  limits.maxStreams = streamsForDescriptors(limits.maxStreams);
  auto loop = yamux::Loop::Start([serverPath] { return dialServer(serverPath); }, l->listenFd_, limits);
  if (!loop.ok()) return loop.error();
  l->loop_ = std::move(*loop);
  return l;
}

MultiplexListener::~MultiplexListener() {
  Close();
  if (listenFd_ >= 0) close(listenFd_);
}

void MultiplexListener::Close() {
  if (closed_) return;
  closed_ = true;
  if (loop_) loop_->Close();
  loop_.reset();
  if (listenFd_ >= 0) {
    close(listenFd_);
    listenFd_ = -1;
  }
  unlink(publicPath_.c_str());
  if (!serverPath_.empty()) unlink(serverPath_.c_str());
  if (!privateDir_.empty()) rmdir(privateDir_.c_str());
}

}  // namespace grpcplugin
