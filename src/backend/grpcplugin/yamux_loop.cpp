/*
 * Runs the epoll loop in turns: wait, dispatch each event through the pointer stored with its
 * descriptor, do the deferred work, then free what finished. Other threads hand in connections or
 * the close request under the mutex and write the eventfd to wake the loop; the sessions and work
 * lists belong to the loop thread. Handlers put sessions on the resume, room, timer and flush
 * lists, which afterEvents works through with flushing last. Ended sessions and retired streams
 * are parked until the turn is over, because fetched events and those lists hold raw pointers to
 * them.
 */
#include "backend/grpcplugin/yamux_loop.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "backend/grpcplugin/yamux_session.h"

namespace grpcplugin::yamux {

namespace {

// Tags of the loop's own descriptors in the epoll set.
int kWakeTag, kListenTag;

// With no descriptor left even for a refusal, accepting pauses this long
// instead of spinning on the waiting connection.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Events beyond this many stay pending in the kernel and come with the next wait.
constexpr int kMaxEvents = 256;

// Runs fn for a session; memory running out ends that session only.
template <class F>
void guarded(Watched* w, F&& fn) {
  try {
    fn();
  } catch (...) {
    // Fail is noexcept, so the exception stops here; one leaving run() would terminate the process
    // and every other session with it.
    w->Fail();
  }
}

std::string errnoText(const char* what) {
  std::string s = std::string(what) + ": " + strerror(errno);
  return s;
}

}  // namespace

Loop::Loop(Dialer dial, int listenFd, Limits limits)
    : dial_(std::move(dial)), listenFd_(listenFd), limits_(limits) {}

// An early error return destroys the half-built loop, whose destructor closes the descriptors
// opened so far; listenFd stays with the caller.
base::Result<std::unique_ptr<Loop>> Loop::Start(Dialer dial, int listenFd, Limits limits) {
  std::unique_ptr<Loop> loop(new Loop(std::move(dial), listenFd, limits));
  loop->epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (loop->epfd_ < 0) return base::Error::New(errnoText("epoll_create1"));
  loop->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->wakeFd_ < 0) return base::Error::New(errnoText("eventfd"));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &kWakeTag;
  if (epoll_ctl(loop->epfd_, EPOLL_CTL_ADD, loop->wakeFd_, &ev) != 0) return base::Error::New(errnoText("epoll_ctl"));
  if (listenFd >= 0) {
    // acceptAll accepts until EAGAIN, so a blocking listener would hang the whole loop once its
    // queue is empty.
    int flags = fcntl(listenFd, F_GETFL);
    if (flags < 0 || fcntl(listenFd, F_SETFL, flags | O_NONBLOCK) != 0) return base::Error::New(errnoText("fcntl"));
    ev.data.ptr = &kListenTag;
    if (epoll_ctl(loop->epfd_, EPOLL_CTL_ADD, listenFd, &ev) != 0) return base::Error::New(errnoText("epoll_ctl"));
    loop->listening_ = true;
  }
  // Kept open so that a refusal can still be answered when descriptors run out.
  loop->spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  try {
    loop->hostScratch_.reset(new char[kHostScratch]);
    loop->serverScratch_.reset(new char[kServerScratch]);
    loop->graveyard_.reserve(64);
    loop->thread_ = std::thread([l = loop.get()] {
      pthread_setname_np(pthread_self(), "yamux-relay");
      l->run();
    });
  } catch (const std::exception& e) {
    return base::Error::New(std::string("cannot start the multiplexing thread: ") + e.what());
  }
  return loop;
}

// Close joins the thread first, so nothing uses the descriptors when they are closed.
Loop::~Loop() {
  Close();
  for (int fd : adopted_) ::close(fd);  // handed over after the loop stopped
  for (int fd : {epfd_, wakeFd_, spareFd_})
    if (fd >= 0) ::close(fd);
}

void Loop::Adopt(int fd) {
  {
    std::lock_guard lock(mu_);
    adopted_.push_back(fd);
  }
  uint64_t one = 1;
  ssize_t n = ::write(wakeFd_, &one, sizeof one);
  (void)n;
}

// The lock must be released before the join: handleWake takes the same mutex to see the request,
// and holding it here would deadlock.
void Loop::Close() {
  {
    std::lock_guard lock(mu_);
    if (joined_) return;
    joined_ = true;
    closeRequested_ = true;
  }
  uint64_t one = 1;
  ssize_t n = ::write(wakeFd_, &one, sizeof one);
  (void)n;
  if (thread_.joinable()) thread_.join();
}

bool Loop::Watch(int fd, Watched* w) {
  epoll_event ev{};
  // Edge-triggered: readiness is reported when it changes, not while it lasts, so a handler that
  // stops early must arrange its own continuation, for example through QueueResume.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = w;
  return epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Loop::QueueFlush(Session* s) {
  // The flag keeps a session on the list once, however many frames its events produce in a turn.
  if (s->flushQueued) return;
  s->flushQueued = true;
  toFlush_.push_back(s);
}

void Loop::QueueResume(Session* s) {
  if (s->resumeQueued) return;
  s->resumeQueued = true;
  toResume_.push_back(s);
}

void Loop::WaitForBacklogRoom(Session* s) {
  if (s->waitingRoom) return;
  s->waitingRoom = true;
  waitingRoom_.push_back(s);
}

void Loop::Timed(Session* s) {
  if (s->timed) return;
  s->timed = true;
  timed_.push_back(s);
}

// Splicing moves the list node without allocating and keeps s alive until the end of the turn. A
// pending entry in toFlush_ can therefore stay: that list is emptied before endedSessions_ is.
void Loop::Ended(Session* s) noexcept {
  // Nothing here allocates: an ending session may be the answer to memory
  // running out.
  auto drop = [s](std::vector<Session*>& v) { v.erase(std::remove(v.begin(), v.end(), s), v.end()); };
  if (s->resumeQueued) drop(toResume_);
  if (s->waitingRoom) drop(waitingRoom_);
  if (s->timed) drop(timed_);
  s->resumeQueued = s->waitingRoom = s->timed = false;
  endedSessions_.splice(endedSessions_.end(), sessions_, s->self);
  sessionCount_--;
}

void Loop::Retire(std::unique_ptr<Watched> w) noexcept {
  try {
    // If growing the list throws, w still owns the stream. Deleting it at once is no option, since
    // events already fetched may point to it.
    graveyard_.push_back(std::move(w));
  } catch (...) {
    // No memory for the list: the stream's storage is lost, the process
    // goes on (its descriptor is closed already).
    (void)w.release();
  }
}

void Loop::refuse(int fd, GoAwayCode code) {
  std::string frame = EncodeHeader({FrameType::GoAway, 0, 0, static_cast<uint32_t>(code)});
  ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)n;
  ::close(fd);
}

void Loop::addSession(int fd) {
  if (closing_) return refuse(fd, GoAwayCode::Normal);
  if (sessionCount_ >= limits_.maxSessions) return refuse(fd, GoAwayCode::InternalError);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return refuse(fd, GoAwayCode::InternalError);
  std::unique_ptr<Session> s;
  try {
    s = std::make_unique<Session>(*this, fd);
    sessions_.push_back(std::move(s));
  } catch (const std::bad_alloc&) {
    // A null s means no session was made and the descriptor is still ours to close; otherwise only
    // the list node failed and s owns the connection.
    if (!s) return refuse(fd, GoAwayCode::InternalError);
    return;  // the session's destructor closed the connection
  }
  Session* raw = sessions_.back().get();
  // Set, like the count, before Register can fail: Ended splices by this iterator and decrements
  // the count.
  raw->self = std::prev(sessions_.end());
  sessionCount_++;
  if (!raw->Register()) raw->Fail();
}

void Loop::acceptAll() {
  while (listening_) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      addSession(fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if ((errno == EMFILE || errno == ENFILE) && spareFd_ >= 0) {
      // Out of descriptors: the spare one makes room to tell the host.
      ::close(spareFd_);
      spareFd_ = -1;
      int refused = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (refused >= 0) refuse(refused, GoAwayCode::InternalError);
      spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
      // One connection was refused, so the queue may hold more; with the spare reopened the same
      // trick works again.
      if (refused >= 0) continue;
    }
    // Nothing else helps now: look again in a moment instead of spinning.
    epoll_ctl(epfd_, EPOLL_CTL_DEL, listenFd_, nullptr);
    listening_ = false;
    listenPausedUntil_ = now_ + kAcceptPause;
    return;
  }
}

void Loop::handleWake() {
  uint64_t count;
  // Reading resets the counter and must come before the swap: an Adopt arriving in between then
  // leaves the eventfd readable and causes another wake instead of being missed.
  ssize_t n = ::read(wakeFd_, &count, sizeof count);
  (void)n;
  std::vector<int> adopted;
  bool close;
  {
    std::lock_guard lock(mu_);
    adopted.swap(adopted_);
    close = closeRequested_;
  }
  // Added before closing_ is set, so connections handed over together with the close request go
  // through BeginClose like the others.
  for (int fd : adopted) addSession(fd);
  if (close && !closing_) {
    closing_ = true;
    if (listening_) epoll_ctl(epfd_, EPOLL_CTL_DEL, listenFd_, nullptr);
    listening_ = false;
    listenPausedUntil_ = {};
    for (auto& s : sessions_) s->BeginClose();
  }
}

int Loop::timeoutMs() {
  // The same room condition as in afterEvents; sleeping here would leave sessions waiting although
  // they could go on.
  if (!toResume_.empty() || (!waitingRoom_.empty() && backlog < limits_.totalBacklogBytes)) return 0;
  std::chrono::steady_clock::time_point next = std::chrono::steady_clock::time_point::max();
  for (Session* s : timed_) next = std::min(next, s->deadline());
  if (listenPausedUntil_ != std::chrono::steady_clock::time_point{}) next = std::min(next, listenPausedUntil_);
  if (next == std::chrono::steady_clock::time_point::max()) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()).count();
  // The cast drops fractions, so one is added to avoid waking early and spinning: 2.7 ms becomes
  // 2, then 3. An overdue deadline such as -5 gives -4 and is clamped to 0. After the 60 s cap the
  // wait is simply computed anew.
  return static_cast<int>(std::clamp<int64_t>(ms + 1, 0, 60000));
}

void Loop::afterEvents() {
  if (!waitingRoom_.empty() && backlog < limits_.totalBacklogBytes) {
    for (Session* s : waitingRoom_) {
      s->waitingRoom = false;
      QueueResume(s);
    }
    waitingRoom_.clear();
  }
  std::vector<Session*> resume;
  // Swapped out so that a session queueing itself again from Continue lands in the next turn,
  // after new events were polled.
  resume.swap(toResume_);
  for (Session* s : resume) {
    // Ended can only remove entries from toResume_, not from this local copy, so the cleared flag
    // marks them; the object itself is still parked.
    if (!s->resumeQueued) continue;  // ended meanwhile
    guarded(s, [s] { s->Continue(); });
  }
  for (size_t i = 0; i < timed_.size();) {
    Session* s = timed_[i];
    if (s->deadline() <= now_) {
      // Cleared and erased before the call so that OnDeadline can register a new deadline through
      // Timed. Indexing copes with the list growing or shrinking during the call.
      s->timed = false;
      timed_.erase(timed_.begin() + static_cast<std::ptrdiff_t>(i));
      guarded(s, [s] { s->OnDeadline(); });
      continue;
    }
    i++;
  }
  if (listenPausedUntil_ != std::chrono::steady_clock::time_point{} && now_ >= listenPausedUntil_ && !closing_) {
    listenPausedUntil_ = {};
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &kListenTag;
    listening_ = epoll_ctl(epfd_, EPOLL_CTL_ADD, listenFd_, &ev) == 0;
    if (listening_) acceptAll();
  }
  // Flushing may make more to flush (streams that waited for room).
  for (size_t i = 0; i < toFlush_.size(); i++) {
    // Indexed because a Flush that queues another session may reallocate the vector.
    Session* s = toFlush_[i];
    guarded(s, [s] { s->Flush(); });
  }
  toFlush_.clear();
}

void Loop::run() {
  epoll_event events[kMaxEvents];
  while (!(closing_ && sessions_.empty())) {
    int n = epoll_wait(epfd_, events, kMaxEvents, timeoutMs());
    if (n < 0 && errno != EINTR) break;
    // One time for the whole turn; deadlines and the accept pause are compared with it.
    now_ = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) {
      void* tag = events[i].data.ptr;
      if (tag == &kWakeTag) {
        try {
          handleWake();
        } catch (...) {
          // No memory to take the adopted connections: tried again on
          // the next wake.
        }
      } else if (tag == &kListenTag) {
        acceptAll();
      } else {
        auto* w = static_cast<Watched*>(tag);
        // An earlier event of the same batch may have retired this object; its memory is kept
        // until the batch is done, so the flag can still be read.
        if (!w->retired) guarded(w, [&] { w->OnEvents(events[i].events); });
      }
    }
    afterEvents();
    // Freed only now, when neither the event batch nor the flush list is used any more.
    graveyard_.clear();
    endedSessions_.clear();
  }
  // The loop's end (closing, or epoll itself failing): nothing stays open.
  while (!sessions_.empty()) sessions_.front()->Fail();
  endedSessions_.clear();
  graveyard_.clear();
}

}  // namespace grpcplugin::yamux
