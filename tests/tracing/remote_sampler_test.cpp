// The remote sampler against a strategy server run by python3 on 127.0.0.1.
#include "backend/tracing/remote_sampler.h"
#include "support/peers.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace tracing {
namespace {

// A static file server; the strategy is the file "sampling" (the query
// string is ignored by the server).
class strategyServer {
 public:
  // Forks a child that becomes the file server, then probes it until it answers, so a test can use
  // Url() as soon as the object exists.
  strategyServer() {
    // The process id in the name keeps two test processes running at once from sharing a strategy
    // file.
    dir_ = std::filesystem::temp_directory_path() / ("pluma-sampling-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    port_ = support::FreePort();
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::string port = std::to_string(port_);
      execlp("python3", "python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir_.c_str(),
             port.c_str(), static_cast<char*>(nullptr));
      // Reached only when execlp fails. _exit ends the child without running the exit handlers it
      // inherited from the test process.
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {  // wait until it answers
      // No "sampling" file has been served yet, so a 404 is the sign that the server is up; a
      // refused connection gives another message and the loop tries again.
      if (HttpGet(Url() + "?probe", std::chrono::milliseconds(200)).error().Message().find("status 404") !=
          std::string::npos)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~strategyServer() {
    // The child is reaped before its directory is removed, so no zombie is left and nothing is
    // still serving from there.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/sampling"; }
  // The body goes to a second name and is then renamed into place, so a poll sees the old strategy
  // or the whole new one, not half a file. The unnamed stream closes at the end of its statement,
  // before the rename.
  void Serve(const std::string& body) {
    std::ofstream(dir_ / "sampling.tmp") << body;
    std::filesystem::rename(dir_ / "sampling.tmp", dir_ / "sampling");
  }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(RemoteSampler, KeepsInitialUntilFirstGoodAnswer) {
  strategyServer server;
  RemoteSamplerOptions opts;
  opts.serviceName = "vantora plugin";
  opts.url = server.Url();
  opts.initialSampler = TraceIdRatioBased(0.5);
  opts.pollInterval = std::chrono::milliseconds(50);
  RemoteSampler sampler(opts);

  // No strategy yet (404), then a malformed one: the initial sampler stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // The 150 ms sleep spans about three 50 ms poll intervals, all answered with 404.
  EXPECT_EQ(sampler.Description(), "JaegerRemoteSampler{TraceIDRatioBased{0.5}}");
  server.Serve("{not json");
  // A failed poll yields a value that tests true; a good one tests false.
  EXPECT_TRUE(sampler.Poll());
  EXPECT_EQ(sampler.Description(), "JaegerRemoteSampler{TraceIDRatioBased{0.5}}");

  server.Serve(R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":5}})");
  // Nothing calls Poll here, so the update has to come from the sampler's own polling. The loop
  // allows it up to 100 x 20 ms, or 2 seconds.
  for (int i = 0; i < 100 && sampler.Updates() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sampler.Description(), "JaegerRemoteSampler{RateLimitingSampler{5}}");

  // A server that goes bad later keeps the last good strategy.
  server.Serve("[]");
  EXPECT_TRUE(sampler.Poll());
  EXPECT_EQ(sampler.Description(), "JaegerRemoteSampler{RateLimitingSampler{5}}");
}

TEST(RemoteSampler, RequestsServiceName) {
  std::string seen;
  RemoteSamplerOptions opts;
  opts.serviceName = "a b";
  opts.url = "http://127.0.0.1:9/s";
  // An hour outlasts the test, so no timed repeat falls inside it.
  opts.pollInterval = std::chrono::hours(1);
  // The replacement fetch records the URL and returns a fixed strategy, so nothing has to listen
  // on port 9.
  opts.fetch = [&](const std::string& url) -> base::Result<std::string> {
    seen = url;
    return std::string(R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.25}})");
  };
  RemoteSampler sampler(opts);
  EXPECT_FALSE(sampler.Poll());
  EXPECT_EQ(seen, "http://127.0.0.1:9/s?service=a%20b");
  EXPECT_EQ(sampler.Description(), "JaegerRemoteSampler{TraceIDRatioBased{0.25}}");
}

TEST(SamplerFromStrategy, Documents) {
  // The type may be a name or a number: 1 selects rate limiting. A rate of 1 becomes
  // AlwaysOnSampler, and with operationSampling present its default of 0.2 is used instead of the
  // outer 0.1. An unknown type, or a type without its parameters, is an error.
  struct Case {
    std::string json;
    std::string description;  // empty: error
  } cases[] = {
      {R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":1}})", "AlwaysOnSampler"},
      {R"({"strategyType":1,"rateLimitingSampling":{"maxTracesPerSecond":2.5}})", "RateLimitingSampler{2.5}"},
      {R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.1},
          "operationSampling":{"defaultSamplingProbability":0.2,"defaultLowerBoundTracesPerSecond":1,
          "perOperationStrategies":[{"operation":"sdk.queryData","probabilisticSampling":{"samplingRate":1}}]}})",
       "PerOperationSampler{default:TraceIDRatioBased{0.2}}"},
      {R"({"strategyType":"LOTTERY"})", ""},
      {R"({"strategyType":"PROBABILISTIC"})", ""},
      {"[1]", ""},
  };
  for (const auto& c : cases) {
    auto s = SamplerFromStrategy(c.json);
    ASSERT_EQ(s.ok(), !c.description.empty()) << c.json;
    if (s.ok()) {
      EXPECT_EQ((*s)->Description(), c.description);
    }
  }
}

}  // namespace
}  // namespace tracing
