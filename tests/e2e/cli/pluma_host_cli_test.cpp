// pluma-host as a user runs it: exit status, standard output and standard
// error for good and bad command lines, against the real plugin and a local
// answer server. Every run also checks that nothing is left behind: no
// plugin process (the plugin is started through a wrapper that records its
// pid) and nothing in the temporary directory the socket lives in.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "plugin_process.h"
#include "support/built_executable.h"
#include "support/missing_peer.h"
#include "support/peers.h"
#include "support/redis_server.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  // Starts at a value no test here expects; run() overwrites it with what WaitExit returns.
  int exit = -2;
  std::string out, err;
};

class PlumaHostCli : public ::testing::Test {
 protected:
  // One peer process answers for the whole suite. A failed ASSERT returns from this function at
  // once, and waiting for the port keeps the first test from racing the peer's start.
  static void SetUpTestSuite() {
    port_ = support::FreePort();
    peer_ = new support::Process();
    std::string py = support::SourceDir() + "/tests/e2e/cli/cli_peer.py";
    ASSERT_TRUE(peer_->Start({support::SystemPython(), py, std::to_string(port_)}, "/dev/null"));
    ASSERT_TRUE(support::WaitForPort(port_));
  }
  static void TearDownTestSuite() { delete peer_; }

  void SetUp() override {
    // Each test gets a new directory, with the watched temporary directory one level below it.
    // Settings files, the wrapper and its pid list sit in dir_ itself, so expectNothingLeft() does
    // not take them for leftovers.
    dir_ = support::TempDir("pluma-host-cli");
    tmp_ = dir_ + "/tmp";
    fs::create_directories(tmp_);
    wrapper_ = dir_ + "/plugin.sh";
    // The shell writes its own pid and then execs the plugin, which keeps that pid, so the
    // recorded number is the plugin's. Appending keeps one line per start when a test runs the
    // host several times, and the quoted "$@" passes the arguments on unchanged.
    support::WriteFile(wrapper_, "#!/bin/sh\necho $$ >> " + dir_ + "/pids\nexec " +
                                     support::BuiltExecutable("src/pkg/pluma") + " \"$@\"\n");
    // The wrapper is started as a program, so it needs the execute bit.
    fs::permissions(wrapper_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The environment a user would set first: both services at the local peer.
  std::map<std::string, std::string> env(const std::string& mode) const {
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/" + mode;
    return {{"TMPDIR", tmp_}, {"PLUMA_SERVER_URL_HTTPBIN", url}, {"PLUMA_SERVER_URL_POSTMAN_ECHO", url}};
  }

  // Returns without waiting, for tests that must look at or signal the running host; run() is the
  // variant that waits for the exit.
  std::unique_ptr<plumahost::PluginProcess> start(std::vector<std::string> args, const std::string& mode = "plain",
                                                  const std::map<std::string, std::string>& extraEnv = {}) {
    // Goes ahead of the subcommand, and is there even for an empty list, so the "no command given"
    // case still names a plugin.
    args.insert(args.begin(), "--plugin=" + wrapper_);
    plumahost::LaunchOptions o;
    o.args = std::move(args);
    o.env = env(mode);
    // Inserting into a map keeps existing keys, so extraEnv can add variables but cannot replace
    // TMPDIR or the two server URLs from env().
    o.env.insert(extraEnv.begin(), extraEnv.end());
    o.inheritEnv = true;
    o.withCookie = false;
    return std::make_unique<plumahost::PluginProcess>(support::BuiltExecutable("tools/pluma-host/pluma-host"),
                                                      std::move(o));
  }

  // Runs the host to its end. The streams are read only after WaitExit, so they hold what was
  // written up to the exit.
  Outcome run(std::vector<std::string> args, const std::string& mode = "plain",
              const std::map<std::string, std::string>& extraEnv = {}) {
    auto p = start(std::move(args), mode, extraEnv);
    Outcome r;
    r.exit = p->WaitExit(std::chrono::seconds(90));
    r.out = p->Stdout();
    r.err = p->Stderr();
    return r;
  }

  // Pids of every plugin start since the test began, or since the list was removed. If the wrapper
  // never ran there is no file, the first read fails and the result is empty.
  std::vector<pid_t> pluginPids() const {
    std::vector<pid_t> pids;
    std::ifstream in(dir_ + "/pids");
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
  }

  // A process counts as gone when its stat file cannot be read or its state is Z, a zombie that
  // has ended but is not yet reaped. The state follows the command name, which may itself contain
  // parentheses, hence the search for the last one: in "4242 (pluma) Z 1" it is at index 11 and
  // the state at 13.
  static bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return text.empty() || (close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z');
  }

  // Nothing of the plugin is left: no process, no socket.
  void expectNothingLeft() {
    for (pid_t pid : pluginPids()) {
      // The plugin may end slightly after the host, so each pid gets up to 200 x 50 ms, 10
      // seconds.
      for (int i = 0; i < 200 && !gone(pid); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(gone(pid)) << "plugin " << pid << " still runs";
      // A plugin that outlived the wait has already failed the test; killing it keeps it from
      // running on beside later tests.
      if (!gone(pid)) kill(pid, SIGKILL);
    }
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(tmp_)) left.push_back(e.path().string());
    // The streamed message is evaluated only on failure, so front() is not called on an empty
    // list.
    EXPECT_TRUE(left.empty()) << left.front();
  }

  // Static because the suite-level setup runs without a fixture object; every test shares these
  // two.
  static inline support::Process* peer_ = nullptr;
  static inline int port_ = 0;
  std::string dir_, tmp_, wrapper_;
};

TEST_F(PlumaHostCli, BadArgumentsFailBeforeThePluginStarts) {
  std::string badSettings = dir_ + "/bad.json";
  support::WriteFile(badSettings, "{\n  \"id\": 1,\n  oops\n}\n");
  struct Case {
    std::vector<std::string> args;
    std::string errHas;
  } cases[] = {
      {{"query", "--from", "garbage"}, "--from: bad time \"garbage\""},
      {{"query", "--from=2024-05-01T10:00:00Zgarbage"}, "bad time"},
      {{"query", "--to", "now-6x"}, "the unit is one of"},
      {{"query", "--from", "now", "--to", "now-1h"}, "is after --to"},
      {{"query", "--params", "{bad"}, "--params is not valid JSON at line 1, column 2"},
      {{"query", "--params", "[1]"}, "--params must be a JSON object"},
      {{"query", "-p", "novalue"}, "--param wants KEY=VALUE"},
      {{"query", "-o", "xml"}, "xml not in {table,csv,json,ndjson}"},
      {{"query", "--time-format", "iso"}, "iso not in {rfc3339,epoch,local}"},
      {{"--timeout", "abc", "query"}, "--timeout"},
      {{"--settings", dir_ + "/missing.json", "health"}, "File does not exist"},
      {{"--settings", badSettings, "health"}, "is not valid JSON at line 3, column 3"},
      {{"--json-data", "{\"services\": 1,}", "health"}, "--json-data is not valid JSON at line 1, column 16"},
      {{"--secure", "x", "health"}, "--secure wants KEY=VALUE"},
      {{"resource", "GET"}, "path is required"},
      {{"--address", "127.0.0.1:1", "handshake"}, "cannot be used with --address"},
      {{"frobnicate"}, "unknown command \"frobnicate\"; the commands are query, health, resource, metrics, handshake, spec"},
      {{"query", "--bogus"}, "unknown option --bogus (see pluma-host query --help)"},
      {{"metrics", "extra"}, "unexpected argument \"extra\""},
      {{}, "no command given"},
  };
  for (const auto& c : cases) {
    // Labels a failure with the first two arguments; the last row has none, so indexing needs the
    // checks.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    Outcome r = run(c.args);
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    // The pid list is not cleared between rows, so it must still be empty after each of them.
    EXPECT_TRUE(pluginPids().empty()) << "the plugin was started";
    expectNothingLeft();
  }
}

TEST_F(PlumaHostCli, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string outHas;
  } cases[] = {
      {{"--help"}, "Subcommands:"},
      {{"query", "--help"}, "--service"},
      {{"health", "--help"}, "one line per enabled service"},
      {{"--version"}, "pluma-host "},
  };
  for (const auto& c : cases) {
    // Every row has at least one argument, which back() needs.
    SCOPED_TRACE(c.args.back());
    Outcome r = run(c.args);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find(c.outHas), std::string::npos) << r.out;
  }
}

TEST_F(PlumaHostCli, QueryOutputs) {
  struct Case {
    std::vector<std::string> args;
    std::string mode;
    std::string outHas;
  } cases[] = {
      // Aligned by display width: the emoji takes two columns.
      {{"query", "--service=httpbin"}, "plain", "city | mood | plain\n-----+------+------\n東京 | 🎉   | ab\n(1 row)\n"},
      {{"query", "-s", "httpbin", "-o", "csv"}, "plain", "city,mood,plain\n東京,🎉,ab\n"},
      {{"query", "-s", "httpbin", "-o", "csv", "--types"}, "plain", "city (string?),mood (string?),plain (string?)\n"},
      {{"query", "-s", "httpbin", "-o", "ndjson"}, "plain", "{\"city\":\"東京\",\"mood\":\"🎉\",\"plain\":\"ab\"}\n"},
      // 12:00+02:00 is before 10:30Z only when the offset is kept.
      {{"query", "-s", "postman_echo", "-q", "postman_get", "--from", "2024-05-01T12:00:00+02:00", "--to",
        "2024-05-01T10:30:00Z"},
       "empty", "(0 rows)\n"},
      {{"query", "-s", "httpbin", "--from=1714557600000", "--to=now-1m", "-o", "json"}, "empty", "[{"},
      // A frame larger than gRPC's default 4 MiB receive limit.
      {{"query", "-s", "httpbin", "-o", "csv"}, "big", "big\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.mode);
    Outcome r = run(c.args, c.mode);
    EXPECT_EQ(r.exit, 0) << r.err;
    // A substring match, so a row may give just the part it is about: the --types row lists only
    // the header line.
    EXPECT_NE(r.out.find(c.outHas), std::string::npos) << r.out << r.err;
    expectNothingLeft();
  }
}

TEST_F(PlumaHostCli, ErrorsSayWhatToDo) {
  std::string typo = dir_ + "/typo.json";
  // Two different mistakes: "servics" is an unknown key inside jsonData, and "jsondata" is an
  // unknown key at the top level because of its case. Both only warn, so that row expects exit
  // status 0.
  support::WriteFile(typo, R"({"uid":"x","jsonData":{"servics":{}},"jsondata":{}})");
  struct Case {
    std::vector<std::string> args;
    std::string mode;
    // The rows tell apart 2, for a service that is unknown or disabled, and 1, for a call that was
    // made and failed.
    int exit;
    std::vector<std::string> errHas;
  } cases[] = {
      {{"query", "-s", "nope"}, "plain", 2,
       {"service \"nope\" is not in the plugin spec; enabled services: httpbin, postman_echo"}},
      {{"--json-data", R"({"services":{"httpbin":{"disabled":true}}})", "query", "-s", "httpbin"}, "plain", 2,
       {"service \"httpbin\" is disabled in the settings; enabled services: postman_echo"}},
      {{"--settings", typo, "metrics"}, "plain", 0,
       {"warning: unknown key \"servics\" in jsonData of", "warning: unknown key \"jsondata\" in settings file"}},
      {{"--timeout", "1", "query", "-s", "httpbin"}, "slow", 1, {"query failed: DEADLINE_EXCEEDED", "raise --timeout"}},
      {{"--address", "127.0.0.1:1", "--timeout", "5", "metrics"}, "plain", 1,
       {"metrics failed: UNAVAILABLE", "nothing answers at --address 127.0.0.1:1"}},
      {{"--max-message-size", "1", "query", "-s", "httpbin"}, "big", 1,
       {"RESOURCE_EXHAUSTED", "larger than the 1 MiB pluma-host accepts; raise --max-message-size"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.mode);
    Outcome r = run(c.args, c.mode);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    for (const auto& has : c.errHas) EXPECT_NE(r.err.find(has), std::string::npos) << r.err;
    expectNothingLeft();
  }
}

TEST_F(PlumaHostCli, HealthNamesEachService) {
  Outcome r = run({"health"});
  EXPECT_EQ(r.exit, 0) << r.err;
  // The whole output is compared, so the order of the services and the absence of further lines
  // are checked too.
  EXPECT_EQ(r.out,
            "OK httpbin: health check succeeded for 'GET' query\n"
            "OK postman_echo: health check succeeded for 'GET' query\n");
  // With both services disabled there is nothing to check: the command still succeeds, and only
  // the warning on standard error tells.
  r = run({"--json-data", R"({"services":{"httpbin":{"disabled":true},"postman_echo":{"disabled":true}}})", "health"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find("warning: no service is enabled"), std::string::npos) << r.err;
  expectNothingLeft();
}

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST_F(PlumaHostCli, PluginLogLevelFromItsEnvironment) {
  struct Case {
    const char* level;  // nullptr: unset
    bool debug, info;
    // How often the warning about an unknown level is expected. "loud" falls back to debug with
    // one warning, while "ERROR" is accepted in upper case and hides both debug and info lines.
    size_t warnings;
  } cases[] = {{nullptr, true, true, 0}, {"info", false, true, 0}, {"ERROR", false, false, 0}, {"loud", true, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level ? c.level : "(unset)");
    std::map<std::string, std::string> extra;
    if (c.level) extra["PLUMA_LOG_LEVEL"] = c.level;
    Outcome r = run({"--verbose", "resource", "GET", "/ping"}, "plain", extra);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(count(r.err, R"("@level":"debug")") > 0, c.debug) << r.err;
    EXPECT_EQ(count(r.err, R"("@level":"info")") > 0, c.info) << r.err;
    // The plugin log is JSON, so the quotes around the level appear there with a backslash before
    // each.
    EXPECT_EQ(count(r.err, "PLUMA_LOG_LEVEL \\\"loud\\\" is not one of trace, debug, info, warn, error; logging at debug"),
              c.warnings)
        << r.err;
  }
}

// Two runs are two plugin processes: with PLUMA_REDIS_URL in pluma-host's
// environment the second is answered from the cache the first left in Redis.
TEST_F(PlumaHostCli, ThePluginGetsTheSharedStateSettings) {
  std::string why;
  auto redis = support::RedisServer::Start(support::RedisServer::Listen::Unix, &why);
  if (!redis) PLUMA_SKIP_WITHOUT_PEER() << why;
  const std::vector<std::string> args{"--verbose", "--json-data", R"({"services":{"httpbin":{"cache":{"ttl":"60s"}}}})",
                                      "query", "-s", "httpbin", "-o", "csv"};
  // The order matters: the first run finds an empty cache and fills it, the second must start
  // within the 60 s ttl to be answered from it. Redis is held outside the loop so that it outlives
  // both.
  for (bool cached : {false, true}) {
    Outcome r = run(args, "plain", {{"PLUMA_REDIS_URL", redis->URL()}});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "city,mood,plain\n東京,🎉,ab\n");
    EXPECT_EQ(count(r.err, R"("@message":"upstream answer from the cache")"), cached ? 1u : 0u) << r.err;
  }
  expectNothingLeft();
}

TEST_F(PlumaHostCli, SecureProxySwitchWithoutAProxyIsWarnedOncePerInstance) {
  Outcome r = run({"--verbose", "--json-data", R"({"enableSecureSocksProxy":true})", "health"});
  EXPECT_EQ(r.exit, 0) << r.err;
  size_t instances = count(r.err, R"("@message":"Datasource instance created")");
  // Without this lower bound the comparison below would also pass with no instance and no warning,
  // 0 == 0.
  EXPECT_GE(instances, 2u) << r.err;
  EXPECT_EQ(count(r.err, "enableSecureSocksProxy is set but no secure SOCKS proxy is configured on the host"), instances)
      << r.err;
  // The same command without the switch must not warn.
  r = run({"--verbose", "health"});
  EXPECT_EQ(count(r.err, "no secure SOCKS proxy is configured"), 0u) << r.err;
}

TEST_F(PlumaHostCli, StopSignalStopsThePlugin) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // The slow mode keeps the query in flight, so the signal arrives during a call.
    auto p = start({"query", "-s", "httpbin"}, "slow");
    // Waits up to 600 x 50 ms, 30 seconds. A signal sent before the plugin exists would not test
    // that it is stopped.
    for (int i = 0; i < 600 && p->Stderr().find("plugin started") == std::string::npos; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(p->Stderr().find("plugin started"), std::string::npos) << p->Stderr();
    // The plugin starts with no signal blocked or ignored that pluma-host
    // blocks or ignores for itself (SIGINT, SIGTERM, SIGHUP, SIGPIPE).
    ASSERT_EQ(pluginPids().size(), 1u);
    std::istringstream status(support::ReadFile("/proc/" + std::to_string(pluginPids()[0]) + "/status"));
    // All bits start set, so if a line is missing from the status file the checks below fail
    // instead of passing unnoticed.
    uint64_t blocked = ~0ull, ignored = ~0ull;
    for (std::string line; std::getline(status, line);) {
      // The mask is hexadecimal and follows the seven characters of the label; stoull skips the
      // whitespace between them.
      if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
      if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
    }
    // Signal n is bit n - 1 of the mask: SIGINT, 2, is 0x2 and SIGTERM, 15, is 0x4000.
    auto bit = [](int s) { return 1ull << (s - 1); };
    EXPECT_EQ(blocked & (bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP)), 0u) << std::hex << blocked;
    EXPECT_EQ(ignored & bit(SIGPIPE), 0u) << std::hex << ignored;
    p->Signal(sig);
    // The shell convention for death by signal: 143 for SIGTERM, 130 for SIGINT.
    EXPECT_EQ(p->WaitExit(std::chrono::seconds(30)), 128 + sig) << p->Stderr();
    // With no recorded pid, expectNothingLeft() would have no process to check.
    EXPECT_FALSE(pluginPids().empty());
    expectNothingLeft();
    // The next signal's round expects exactly one pid and reads the first, so the list starts
    // afresh.
    fs::remove(dir_ + "/pids");
  }
}

TEST_F(PlumaHostCli, VerboseStreamsThePluginLogWhileTheCallRuns) {
  auto p = start({"--verbose", "--timeout", "3", "query", "-s", "httpbin"}, "slow");
  bool sawLogWhileRunning = false;
  // Polls for about 200 x 10 ms, 2 seconds, which is less than the 3 second timeout of the call: a
  // log held back until the call ended would be missed. The loop also stops if the host exits.
  for (int i = 0; i < 200 && !sawLogWhileRunning && p->Alive(); i++) {
    sawLogWhileRunning = p->Stderr().find("\"@message\"") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sawLogWhileRunning) << p->Stderr();
  // The slow answer outlasts --timeout, so the query fails with status 1.
  EXPECT_EQ(p->WaitExit(std::chrono::seconds(60)), 1);
  expectNothingLeft();
}

}  // namespace
