// `pluma-host ui` in a real browser: headless chromium, driven by
// playground_browser.js, against the echo server and a small time-series
// server on 127.0.0.1. The chart view's screenshot is the README's
// (PLUMA_PLAYGROUND_SCREENSHOT=$PWD/docs/playground.png).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/plugin_host.h"
#include "support/missing_peer.h"
#include "support/peers.h"

namespace {

const std::string kPlumaHost = e2e::BuiltExecutable("tools/pluma-host/pluma-host");
const std::string kPluma = e2e::BuiltExecutable("src/pkg/pluma");
const std::string kSecret = "s3cr3t-never-shown";

// Where the chart view's screenshot goes: the test's directory, or the
// README's picture when PLUMA_PLAYGROUND_SCREENSHOT names it (a test run
// leaves the work tree as it was).
std::string screenshotPath(const std::string& testDir) {
  const char* path = getenv("PLUMA_PLAYGROUND_SCREENSHOT");
  return path && *path ? path : testDir + "/playground.png";
}

// The URL pluma-host prints when the page is served.
std::string waitForPageURL(const std::string& log, const support::Process& host) {
  const std::string prefix = "playground: http://127.0.0.1:";
  for (int i = 0; i < 600 && host.Running(); i++) {
    std::string text = support::ReadFile(log);
    size_t at = text.find(prefix), end = text.find('\n', at);
    if (at != std::string::npos && end != std::string::npos) return text.substr(at + 12, end - at - 12);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

std::string runCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

class PlaygroundE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v chromium > /dev/null 2>&1") != 0)
      PLUMA_SKIP_WITHOUT_PEER() << "chromium is not installed (scripts/install-deps.sh)";
    if (support::ReadFile(modules_ + "/puppeteer-core/package.json").empty())
      PLUMA_SKIP_WITHOUT_PEER() << "puppeteer-core is not installed (scripts/install-node-deps.sh)";
    std::string why;
    httpbin_ = support::HttpbinServer::Start(&why);
    if (!httpbin_) PLUMA_SKIP_WITHOUT_PEER() << why;
    ASSERT_TRUE(support::WaitForPort(httpbin_->port()));
    dir_ = support::TempDir("pluma-playground");
    const int seriesPort = support::FreePort();
    ASSERT_TRUE(series_.Start({support::SystemPython(), support::SourceDir() + "/tests/support/test_server.py",
                               "--port", std::to_string(seriesPort)},
                              dir_ + "/series.log"));
    ASSERT_TRUE(support::WaitForPort(seriesPort));
    // The plugin inherits these; the postman echo server is a closed port.
    setenv("PLUMA_SERVER_URL_HTTPBIN", httpbin_->URL().c_str(), 1);
    setenv("PLUMA_SERVER_URL_POSTMAN_ECHO", ("http://127.0.0.1:" + std::to_string(support::FreePort())).c_str(), 1);
    setenv("PLUMA_SERVER_URL_SERIES", ("http://127.0.0.1:" + std::to_string(seriesPort)).c_str(), 1);
  }

  // Starts `pluma-host [hostArgs] ui`, runs the browser script on its page
  // and stops pluma-host with SIGTERM as an operator's Ctrl+C would.
  void runBrowser(const std::vector<std::string>& hostArgs, const std::string& scriptEnv) {
    std::vector<std::string> argv{kPlumaHost, "--plugin", kPluma, "--secure", "apiKey=" + kSecret};
    argv.insert(argv.end(), hostArgs.begin(), hostArgs.end());
    argv.push_back("ui");
    support::Process host;
    ASSERT_TRUE(host.Start(argv, dir_ + "/host.log"));
    const std::string url = waitForPageURL(dir_ + "/host.log", host);
    ASSERT_FALSE(url.empty()) << support::ReadFile(dir_ + "/host.log");

    int status = -1;
    const std::string out = runCommand(scriptEnv + " PUPPETEER_SKIP_DOWNLOAD=1 SETTINGS_SECRET=" + kSecret +
                                           " NODE_MODULES='" + modules_ + "' timeout 180 node '" +
                                           support::SourceDir() + "/tests/e2e/ui/playground_browser.js' '" + url +
                                           "' '" + screenshotPath(dir_) + "'",
                                       &status);
    EXPECT_EQ(status, 0) << out << "\npluma-host log:\n" << support::ReadFile(dir_ + "/host.log");
    std::cout << out;

    kill(host.pid(), SIGTERM);
    for (int i = 0; i < 300 && host.Running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(host.Running());
    const std::string log = support::ReadFile(dir_ + "/host.log");
    EXPECT_TRUE(log.find("plugin stopped with exit status 0") != std::string::npos ||
                log.find("the plugin was stopped") != std::string::npos)
        << log;
    EXPECT_EQ(log.find(kSecret), std::string::npos);
  }

  const std::string modules_ = support::SourceDir() + "/tests/node/node_modules";
  std::optional<support::HttpbinServer> httpbin_;
  support::Process series_;
  std::string dir_;
};

// Every view: tables, executed URL, errors with their source, health of
// each service, the form with its option lists, the chart (screenshot),
// and the refusals without the token.
TEST_F(PlaygroundE2E, SpecFileEveryViewAndNoRequestWithoutToken) {
  runBrowser({"--spec", support::SourceDir() + "/tests/e2e/ui/playground_spec.json"}, "");
}

TEST_F(PlaygroundE2E, EmbeddedSpecRunsTheEchoQuery) { runBrowser({}, "EMBEDDED_SPEC=1"); }

// Off loopback only by choice, never by accident: refused before the
// plugin starts.
TEST(PlaygroundListen, AddressOffLoopbackIsRefused) {
  for (const char* listen : {"0.0.0.0:0", "10.1.2.3:8080", "127.0.0.1:99999", "localhost"}) {
    int status = -1;
    std::string out = runCommand("'" + kPlumaHost + "' --plugin '" + kPluma + "' ui --listen '" + listen + "'", &status);
    EXPECT_EQ(WEXITSTATUS(status), 2) << listen << ": " << out;
    EXPECT_NE(out.find("--listen"), std::string::npos) << out;
    EXPECT_EQ(out.find("plugin started"), std::string::npos) << out;
  }
}

// A client connection to 127.0.0.1:port (-1 on failure).
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// One whole request on a fresh connection; the answer's status line.
std::string statusLine(int port, const std::string& request) {
  int fd = connectTo(port);
  if (fd < 0) return "connect failed";
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while (answer.find("\r\n") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0)
    answer.append(buf, static_cast<size_t>(n));
  close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// Connections without the token that send their request head a byte at a
// time (a slowloris) neither keep the page from its user nor stay open
// past the head's deadline.
TEST(PlaygroundConnections, SlowHeadsWithoutTheTokenDoNotLockOutTheUser) {
  const std::string dir = support::TempDir("pluma-playground-slow");
  support::Process host;
  ASSERT_TRUE(host.Start({kPlumaHost, "--plugin", kPluma, "ui"}, dir + "/host.log"));
  const std::string url = waitForPageURL(dir + "/host.log", host);  // 127.0.0.1:PORT/?token=T
  ASSERT_FALSE(url.empty()) << support::ReadFile(dir + "/host.log");
  const int port = std::stoi(url.substr(url.find("127.0.0.1:") + 10));
  const std::string token = url.substr(url.find("token=") + 6);
  const std::string hostHeader = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  // More slow connections than the server has slots for requests.
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::vector<int> slow;
  for (int i = 0; i < 40; i++) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0) << i;
    const std::string head = "GET / HTTP/1.1\r\n" + hostHeader;
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  std::vector<double> closedAfter(slow.size(), -1);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (size_t i = 0; i < slow.size(); i++) {
        if (closedAfter[i] >= 0) continue;
        char buf[512];
        ssize_t got = recv(slow[i], buf, sizeof buf, MSG_DONTWAIT);
        bool closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        if (!closed && send(slow[i], "X", 1, MSG_NOSIGNAL) < 0) closed = true;
        if (closed) closedAfter[i] = std::chrono::duration<double>(Clock::now() - start).count();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The user, with the token, still gets the page and the API at once.
  EXPECT_EQ(statusLine(port, "GET /?token=" + token + " HTTP/1.1\r\n" + hostHeader + "\r\n"), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(port, "GET /api/spec/query HTTP/1.1\r\n" + hostHeader + "X-Pluma-Token: " + token + "\r\n\r\n"),
            "HTTP/1.1 200 OK");
  // The heads that never end are cut off at their deadline (5 s), although
  // a byte keeps coming.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  done = true;
  trickle.join();
  for (size_t i = 0; i < slow.size(); i++) {
    EXPECT_GE(closedAfter[i], 4.0) << i << " (-1: still open after 9 s)";
    EXPECT_LT(closedAfter[i], 8.5) << i;
    close(slow[i]);
  }
  kill(host.pid(), SIGTERM);
  for (int i = 0; i < 300 && host.Running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(host.Running());
  std::filesystem::remove_all(dir);
}

}  // namespace
