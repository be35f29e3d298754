// multiplex_load: what the multiplexed mode costs the plugin.
//
//   multiplex_load cpu   <pluma> [rounds=5] [seconds=5] [inflight=16]
//     Health/Check calls with `inflight` callers on one gRPC connection, to a
//     plugin with plain connections and to one that multiplexes (the host's
//     connection carried over one yamux stream), in interleaved rounds; the
//     plugin's CPU per call (user + system, from /proc) of each and their
//     ratio, min/median/max over the rounds.
//   multiplex_load scale <pluma> [sessions=1000] [streams=16]
//     Opens the sessions one after the other, each with `streams` streams
//     carrying one Health/Check call each (kept open), and reports the
//     plugin's threads, descriptors and RSS along the way. The plugin gets
//     the hard descriptor limit; streams past what it allows are reset.
//
// The host's side of the yamux session runs in this process (its cost is
// not the plugin's): one stream relayed to a socket pair whose other end is
// a gRPC channel.
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/load_driver.h"
#include "common/process_cpu.h"
#include "plugin_process.h"
#include "support/proc_sample.h"
#include "support/socket_io.h"
#include "support/yamux_host.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kWindow = 256 * 1024;

void putU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}
uint32_t getU32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// The host's end of one yamux session with one stream, relayed to a socket
// pair: gRPC writes to one end, two threads frame and unframe.
class StreamBridge {
 public:
  explicit StreamBridge(int conn) : conn_(conn) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    local_ = sv[0];
    grpcEnd_ = sv[1];
    char syn[12] = {0, 1, 0, 1};  // window update with SYN, stream 1
    putU32(syn + 4, 1);
    putU32(syn + 8, 0);
    support::WriteAll(conn_, syn, sizeof syn);
    up_ = std::thread([this] { upLoop(); });
    down_ = std::thread([this] { downLoop(); });
  }
  ~StreamBridge() {
    shutdown(conn_, SHUT_RDWR);
    shutdown(local_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    up_.join();
    down_.join();
    close(conn_);
    close(local_);
  }
  // The end for the gRPC channel (handed over; the channel owns it).
  int grpcEnd() const { return grpcEnd_; }

 private:
  void upLoop() {
    std::vector<char> buf(16384 + 12);
    while (true) {
      ssize_t r = read(local_, buf.data() + 12, 16384);
      if (r <= 0) return;
      size_t sent = 0;
      while (sent < static_cast<size_t>(r)) {
        uint32_t n;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return window_ > 0 || stop_; });
          if (stop_) return;
          n = std::min<uint32_t>(window_, static_cast<uint32_t>(r - sent));
          window_ -= n;
        }
        char* frame = buf.data() + sent;  // header just before the bytes
        char hdr[12] = {0, 0, 0, 0};
        putU32(hdr + 4, 1);
        putU32(hdr + 8, n);
        memcpy(frame, hdr, 12);
        std::lock_guard w(wmu_);
        if (!support::WriteAll(conn_, frame, 12 + n)) return;
        sent += n;
        // The header for the rest overwrites bytes already sent.
      }
    }
  }
  void downLoop() {
    std::vector<char> payload;
    uint32_t unacked = 0;
    char hdr[12];
    while (support::ReadAll(conn_, hdr, 12)) {
      uint8_t type = static_cast<uint8_t>(hdr[1]);
      uint16_t flags = static_cast<uint16_t>((static_cast<unsigned char>(hdr[2]) << 8) | static_cast<unsigned char>(hdr[3]));
      uint32_t length = getU32(hdr + 8);
      if (type == 0) {
        payload.resize(length);
        if (!support::ReadAll(conn_, payload.data(), length)) return;
        if (!support::WriteAll(local_, payload.data(), length)) return;
        unacked += length;
        if (unacked >= kWindow / 2) {
          char wu[12] = {0, 1, 0, 0};
          putU32(wu + 4, 1);
          putU32(wu + 8, unacked);
          unacked = 0;
          std::lock_guard w(wmu_);
          support::WriteAll(conn_, wu, 12);
        }
      } else if (type == 1) {
        std::lock_guard lock(mu_);
        window_ += length;
        cv_.notify_all();
      } else if (type == 2 && (flags & 1)) {
        char ack[12];
        memcpy(ack, hdr, 12);
        ack[3] = 2;
        std::lock_guard w(wmu_);
        support::WriteAll(conn_, ack, 12);
      }
      if (flags & (4 | 8)) shutdown(local_, SHUT_WR);
    }
  }

  int conn_, local_, grpcEnd_;
  std::mutex mu_;  // guards window_ and stop_
  std::condition_variable cv_;
  uint64_t window_ = kWindow;
  bool stop_ = false;
  std::mutex wmu_;  // one frame at a time on the connection
  std::thread up_, down_;
};

int connectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One blocking Health/Check call through a generic stub.
bool healthCheck(grpc::GenericStub& stub) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ctx.set_wait_for_ready(true);
  grpc::ByteBuffer req, resp;
  grpc::Slice empty;
  req = grpc::ByteBuffer(&empty, 1);
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &req, &resp,
                 [&](grpc::Status st) { done.set_value(st); });
  return done.get_future().get().ok();
}

// The thread of a process with this name, or -1.
pid_t threadNamed(pid_t pid, const std::string& name) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream comm(e.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n == name) return static_cast<pid_t>(std::stol(e.path().filename().string()));
  }
  return -1;
}

// CPU seconds of one thread (user + system).
double threadCpuSeconds(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; i++)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Side {
  std::string name;
  std::unique_ptr<plumahost::PluginProcess> process;
  std::unique_ptr<StreamBridge> bridge;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::GenericStub> stub;
  std::vector<double> cpuUs, rate, relayUs;
};

// The hard descriptor limit: what a host that raises its soft limit (as a
// host written in Go does at start) hands its plugins.
rlim_t hardDescriptorLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_max;
}

plumahost::LaunchOptions quietOptions(bool multiplex) {
  plumahost::LaunchOptions o;
  o.keepStderr = false;  // a line per call would pile up
  if (multiplex) o.env["PLUGIN_MULTIPLEX_GRPC"] = "true";
  o.limits[RLIMIT_NOFILE] = hardDescriptorLimit();
  return o;
}

bool startSide(Side& s, const std::string& pluma, bool multiplex) {
  s.name = multiplex ? "multiplexed" : "plain";
  s.process = std::make_unique<plumahost::PluginProcess>(pluma, quietOptions(multiplex));
  auto hs = s.process->ReadHandshake(std::chrono::seconds(30));
  if (!hs) {
    fprintf(stderr, "multiplex_load: no handshake from the %s plugin\n", s.name.c_str());
    return false;
  }
  if (multiplex) {
    int conn = connectUnix(hs->address);
    if (conn < 0) {
      fprintf(stderr, "multiplex_load: cannot connect to %s\n", hs->address.c_str());
      return false;
    }
    s.bridge = std::make_unique<StreamBridge>(conn);
    s.channel = grpc::CreateInsecureChannelFromFd("yamux-stream", s.bridge->grpcEnd());
  } else {
    s.channel = s.process->Connect(*hs);
  }
  s.stub = std::make_unique<grpc::GenericStub>(s.channel);
  if (healthCheck(*s.stub)) return true;
  fprintf(stderr, "multiplex_load: the %s plugin does not answer Health/Check\n", s.name.c_str());
  return false;
}

std::string minMedMax(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char buf[128];
  snprintf(buf, sizeof buf, "min %.1f  median %.1f  max %.1f", v.front(), benchsupport::Median(v), v.back());
  return buf;
}

int cpuMode(const std::string& pluma, int rounds, int seconds, int inflight) {
  Side plain, mux;
  if (!startSide(plain, pluma, false) || !startSide(mux, pluma, true)) {
    fprintf(stderr, "multiplex_load: a plugin did not start or answer\n");
    return 1;
  }
  std::vector<double> ratios;
  for (int r = 0; r < rounds; r++) {
    // The order alternates, so a change of load elsewhere hits both alike.
    Side* order[2] = {&plain, &mux};
    if (r % 2) std::swap(order[0], order[1]);
    for (Side* s : order) {
      benchsupport::Drive(inflight, 1, [s] { return healthCheck(*s->stub); });  // warm-up
      const pid_t pid = s->process->pid();
      // The relay's share: its thread's CPU.
      const pid_t relay = threadNamed(pid, "yamux-relay");
      const double relay0 = relay > 0 ? threadCpuSeconds(pid, relay) : 0;
      auto st = benchsupport::Drive(inflight, seconds, [s] { return healthCheck(*s->stub); },
                                    [pid] { return benchsupport::ProcessCpuSeconds(pid); });
      s->cpuUs.push_back(st.extraCpuUsPerCall);
      s->rate.push_back(st.rate);
      std::string relayText;
      if (relay > 0 && st.calls > 0) {
        s->relayUs.push_back((threadCpuSeconds(pid, relay) - relay0) * 1e6 / static_cast<double>(st.calls));
        relayText = "  (relay thread " + std::to_string(s->relayUs.back()).substr(0, 4) + ")";
      }
      printf("round %d %-11s %8.0f calls/s  plugin CPU %.1f us/call%s  p50 %.0f us  errors %zu\n", r + 1,
             s->name.c_str(), st.rate, st.extraCpuUsPerCall, relayText.c_str(), st.p50us, st.errors);
      fflush(stdout);
    }
    ratios.push_back(mux.cpuUs.back() / plain.cpuUs.back());
  }
  printf("plain       plugin CPU us/call: %s\n", minMedMax(plain.cpuUs).c_str());
  printf("multiplexed plugin CPU us/call: %s\n", minMedMax(mux.cpuUs).c_str());
  if (!mux.relayUs.empty()) printf("  of it the relay thread: %s\n", minMedMax(mux.relayUs).c_str());
  printf("plain       calls/s: %s\n", minMedMax(plain.rate).c_str());
  printf("multiplexed calls/s: %s\n", minMedMax(mux.rate).c_str());
  std::sort(ratios.begin(), ratios.end());
  printf("multiplexed/plain CPU per call at %d in flight: min %.2f  median %.2f  max %.2f\n", inflight,
         ratios.front(), benchsupport::Median(ratios), ratios.back());
  mux.stub.reset();
  mux.channel.reset();
  mux.bridge.reset();
  plain.process->Shutdown(plain.channel);
  mux.process->Kill();
  return 0;
}

int scaleMode(const std::string& pluma, int sessions, int streams) {
  rlimit lim{hardDescriptorLimit(), hardDescriptorLimit()};
  setrlimit(RLIMIT_NOFILE, &lim);  // a connection per session
  printf("descriptor limit of the plugin: %lu\n", static_cast<unsigned long>(lim.rlim_max));
  plumahost::PluginProcess p(pluma, quietOptions(true));
  auto hs = p.ReadHandshake(std::chrono::seconds(30));
  if (!hs) {
    fprintf(stderr, "multiplex_load: no handshake\n");
    return 1;
  }
  auto show = [&](const char* when, int n) {
    auto s = support::SampleProcess(p.pid());
    printf("%-28s sessions %5d  streams %6d  threads %3ld  descriptors %6ld  RSS %7ld KiB  CPU %.2f s\n", when, n,
           n * streams, s.threads, s.fds, s.rssKiB, s.cpuSeconds);
    fflush(stdout);
  };
  show("after the handshake", 0);
  std::vector<std::unique_ptr<support::YamuxHost>> open;
  long answered = 0, reset = 0, failedSessions = 0;
  auto t0 = Clock::now();
  long minThreads = 1 << 30, maxThreads = 0;
  for (int i = 0; i < sessions; i++) {
    auto s = support::YamuxHost::Connect(hs->address);
    if (!s) {
      failedSessions++;
      continue;
    }
    auto calls = s->Call(streams, "/grpc.health.v1.Health/Check", support::kServingMessage, 30000);
    answered += calls.answered;
    reset += calls.reset;
    if (calls.answered + calls.reset != streams) failedSessions++;
    open.push_back(std::move(s));
    const int n = i + 1;
    if (n >= 10) {
      long t = support::SampleProcess(p.pid()).threads;
      minThreads = std::min(minThreads, t);
      maxThreads = std::max(maxThreads, t);
    }
    if (n == 1 || n == 10 || n == 100 || n % 250 == 0) show(("after session " + std::to_string(n)).c_str(), n);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const long total = static_cast<long>(sessions) * streams;
  printf("streams %ld: calls answered %ld, streams reset %ld, neither %ld (sessions with one: %ld); %.1f s, %.0f streams/s\n",
         total, answered, reset, total - answered - reset, failedSessions, secs, static_cast<double>(total) / secs);
  printf("threads from session 10 to %d: min %ld  max %ld\n", sessions, minThreads, maxThreads);
  open.clear();
  p.Signal(SIGTERM);
  int code = p.WaitExit(std::chrono::seconds(60));
  printf("exit after SIGTERM: %d\n", code);
  // Streams past the plugin's bounds are reset: a clear answer. A stream
  // with neither an answer nor a reset, or a plugin that died, fails.
  return answered + reset == total && code == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: multiplex_load cpu <pluma> [rounds] [seconds] [inflight]\n"
                    "       multiplex_load scale <pluma> [sessions] [streams]\n");
    return 2;
  }
  std::string mode = argv[1], pluma = argv[2];
  auto arg = [&](int i, int dflt) { return argc > i ? std::atoi(argv[i]) : dflt; };
  if (mode == "cpu") return cpuMode(pluma, arg(3, 5), arg(4, 5), arg(5, 16));
  if (mode == "scale") return scaleMode(pluma, arg(3, 1000), arg(4, 16));
  fprintf(stderr, "multiplex_load: unknown mode %s\n", mode.c_str());
  return 2;
}
