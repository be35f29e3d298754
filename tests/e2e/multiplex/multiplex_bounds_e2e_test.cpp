// What many sessions and streams cost the real executable in multiplexed
// mode: a process limit on threads does not end it, a thousand streams are
// served on the same few threads as sixteen, and the bounds on sessions and
// streams answer with a go-away and a reset.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "e2e/plugin_host.h"
#include "support/proc_sample.h"
#include "support/yamux_host.h"

namespace {

const std::string kPluma = e2e::BuiltExecutable("src/pkg/pluma");
const std::string kHealth = "/grpc.health.v1.Health/Check";
constexpr int kWaitMs = 30000;
constexpr size_t kMaxStreamsPerSession = 256;
constexpr size_t kMaxSessions = 1024;

// Enough descriptors for a few thousand streams, in this process (the
// host's ends) and in the plugin.
void raiseDescriptorLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? 16384 : std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 16384));
  setrlimit(RLIMIT_NOFILE, &lim);
}

struct Plugin {
  std::string dir;
  std::unique_ptr<e2e::PluginProcess> process;
  std::optional<e2e::Handshake> hs;

  explicit Plugin(e2e::LaunchOptions opts) : dir(e2e::MakeTempDir()) {
    if (opts.runAsUser != 0 && chown(dir.c_str(), opts.runAsUser, opts.runAsUser) != 0) ADD_FAILURE() << "chown " << dir;
    opts.env["PLUGIN_MULTIPLEX_GRPC"] = "true";
    opts.env["PLUGIN_UNIX_SOCKET_DIR"] = dir;
    opts.limits.emplace(RLIMIT_NOFILE, 16384);
    process = std::make_unique<e2e::PluginProcess>(kPluma, std::move(opts));
    hs = process->ReadHandshake(std::chrono::seconds(30));
  }
  ~Plugin() {
    process.reset();
    std::filesystem::remove_all(dir);
  }
  std::unique_ptr<support::YamuxHost> session() const { return support::YamuxHost::Connect(hs->address); }
  bool alive() {
    int status = 0;
    bool up = process->Alive(&status);
    if (!up && WIFSIGNALED(status)) ADD_FAILURE() << "the plugin died of signal " << WTERMSIG(status);
    return up;
  }
  // SIGTERM ends serving as Shutdown does: exit 0, socket files removed.
  void stopCleanly() {
    process->Signal(SIGTERM);
    EXPECT_EQ(process->WaitExit(std::chrono::seconds(30)), 0) << process->Stderr();
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "socket files left in " << dir;
  }
};

// A host retries until the plugin has seen a session end and freed its
// room; the calls answered on the first session that gets them.
int callsOnceThereIsRoom(Plugin& p, int n) {
  int answered = 0;
  for (int attempt = 0; attempt < 100 && answered == 0; attempt++) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto again = p.session();
    if (!again) break;
    answered = again->Call(n, kHealth, support::kServingMessage, kWaitMs).answered;
  }
  return answered;
}

e2e::LaunchOptions options() {
  e2e::LaunchOptions o;
  o.keepStderr = true;
  return o;
}

// With the host's threads limited, two sessions that each open the most
// streams a session may have are answered, and the plugin keeps serving.
// (Each stream cost two threads before: the second session ended the
// process with SIGABRT, leaving its socket files.)
TEST(MultiplexBoundsE2E, AThreadLimitDoesNotEndTheProcess) {
  raiseDescriptorLimit();
  e2e::LaunchOptions opts = options();
  opts.limits[RLIMIT_NPROC] = 800;
  // The process limit binds only a process that does not run as root; a
  // user id of its own keeps other processes out of the count.
  opts.runAsUser = static_cast<uid_t>(40000 + getpid() % 20000);
  Plugin p(opts);
  ASSERT_TRUE(p.hs) << p.process->Stderr();

  std::vector<std::unique_ptr<support::YamuxHost>> sessions;
  for (int i = 0; i < 3; i++) {
    sessions.push_back(p.session());
    ASSERT_TRUE(sessions.back());
    auto opened = sessions.back()->OpenIdle(kMaxStreamsPerSession, kWaitMs);
    EXPECT_EQ(opened.acked + opened.reset, static_cast<int>(kMaxStreamsPerSession)) << "session " << i;
    ASSERT_TRUE(p.alive()) << p.process->Stderr();
  }
  auto last = p.session();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Call(4, kHealth, support::kServingMessage, kWaitMs).answered, 4);
  ASSERT_TRUE(p.alive());
  std::cerr << "threads with " << sessions.size() * kMaxStreamsPerSession << " open streams: "
            << support::SampleProcess(p.process->pid()).threads << "\n";
  p.stopCleanly();
}

// Two thousand streams over 128 sessions, each with a call answered, run
// on the threads that half of them needed: what the relay costs is
// descriptors and buffers. (The gRPC library's own pools grow with the work
// up to a size set by the number of cores, reached well before that half.)
TEST(MultiplexBoundsE2E, ManyStreamsRunOnAFixedNumberOfThreads) {
  raiseDescriptorLimit();
  Plugin p(options());
  ASSERT_TRUE(p.hs) << p.process->Stderr();
  std::vector<std::unique_ptr<support::YamuxHost>> sessions;
  long half = -1;
  for (int i = 0; i < 128; i++) {
    sessions.push_back(p.session());
    ASSERT_TRUE(sessions.back());
    ASSERT_EQ(sessions.back()->Call(16, kHealth, support::kServingMessage, kWaitMs).answered, 16) << "session " << i;
    if (i == 63) half = support::SampleProcess(p.process->pid()).threads;
  }
  long all = support::SampleProcess(p.process->pid()).threads;
  std::cerr << "threads: " << half << " with 1024 streams, " << all << " with 2048\n";
  ASSERT_GT(half, 0);
  // A thread per stream or per session would add a thousand or more.
  EXPECT_LE(all, half + 4);
  p.stopCleanly();
}

// Past the bounds, opens are answered: a stream beyond a session's bound
// with a reset, a session beyond the process's bound with an internal-error
// go-away and the connection closed. Freed room is served again.
TEST(MultiplexBoundsE2E, BoundsAnswerWithResetAndGoAway) {
  raiseDescriptorLimit();
  Plugin p(options());
  ASSERT_TRUE(p.hs) << p.process->Stderr();

  auto full = p.session();
  ASSERT_TRUE(full);
  auto opened = full->OpenIdle(kMaxStreamsPerSession + 1, kWaitMs);
  EXPECT_EQ(opened.acked, static_cast<int>(kMaxStreamsPerSession));
  EXPECT_EQ(opened.reset, 1);
  EXPECT_FALSE(opened.goAway);

  // Every session is in place (answered a ping) before the next one.
  std::vector<std::unique_ptr<support::YamuxHost>> sessions;
  sessions.push_back(std::move(full));
  while (sessions.size() < kMaxSessions) {
    auto s = p.session();
    ASSERT_TRUE(s);
    s->Send(support::yamux::kPing, support::yamux::kSYN, 0, 7);
    auto pong = s->Next(kWaitMs);
    ASSERT_TRUE(pong && pong->type == support::yamux::kPing) << "session " << sessions.size();
    sessions.push_back(std::move(s));
  }
  auto refused = p.session();
  ASSERT_TRUE(refused);
  auto f = refused->Next(kWaitMs);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, support::yamux::kGoAway);
  EXPECT_EQ(f->length, 2u);  // internal error
  EXPECT_FALSE(refused->Next(kWaitMs));
  EXPECT_TRUE(refused->closed());

  // One session ends: a new one is served, streams and calls alike.
  sessions.erase(sessions.begin() + 1);
  EXPECT_EQ(callsOnceThereIsRoom(p, 2), 2);
  ASSERT_TRUE(p.alive());
  p.stopCleanly();
}

// Each stream holds two descriptors; streams stop short of the descriptor
// limit (at three eighths of it, 96 of 256 here) with a reset, so the
// process keeps descriptors for everything else instead of leaving opens
// unanswered.
TEST(MultiplexBoundsE2E, StreamsBeyondTheDescriptorsAreReset) {
  e2e::LaunchOptions opts = options();
  opts.limits[RLIMIT_NOFILE] = 256;
  Plugin p(opts);
  ASSERT_TRUE(p.hs) << p.process->Stderr();
  auto first = p.session(), second = p.session();
  ASSERT_TRUE(first && second);
  auto a = first->OpenIdle(64, kWaitMs);
  EXPECT_EQ(a.acked, 64);
  auto b = second->OpenIdle(64, kWaitMs);
  EXPECT_EQ(b.acked, 32);
  EXPECT_EQ(b.reset, 32);
  first.reset();  // its streams end: room again
  EXPECT_EQ(callsOnceThereIsRoom(p, 8), 8);
  ASSERT_TRUE(p.alive());
  p.stopCleanly();
}

}  // namespace
