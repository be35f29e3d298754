// The framework's host contract, seen from a host: handshake, negotiation,
// mutual TLS, stdio forwarding, panic recovery and shutdown.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "e2e/plugin_host.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin/grpc_stdio.grpc.pb.h"
#include "pluginv2/backend.grpc.pb.h"

namespace {

// Each test launches at least one plugin process of its own, through start() when a handshake is
// expected, or directly when the process should exit before printing one. The handshake's fields
// are what a channel is opened from, and query() then steers the plugin's behaviour by the ref id
// it sends. Results are judged from gRPC statuses, exit codes and the text captured from the
// process's two output streams. Log text arrives independently of the RPC replies, so some tests
// poll for it before asserting.
const std::string kPlugin = e2e::BuiltExecutable("tests/e2e/framework_test_plugin");

// When no handshake was read, hs keeps its default values while proc still holds the process, so
// its stderr can explain the failure.
struct Started {
  std::unique_ptr<e2e::PluginProcess> proc;
  e2e::Handshake hs;
};

// A missing handshake is not reported here: tests that depend on one assert on its address, fields
// or certificate themselves.
Started start(std::map<std::string, std::string> env, bool cookie = true) {
  Started s;
  s.proc = std::make_unique<e2e::PluginProcess>(kPlugin, std::vector<std::string>{}, std::move(env), cookie);
  auto hs = s.proc->ReadHandshake();
  if (hs) s.hs = *hs;
  return s;
}

// Only the call's status comes back; the response body is dropped, so an error reported inside it
// would go unnoticed. The deadline turns a hung plugin into a failed status instead of a blocked
// test.
grpc::Status query(const std::shared_ptr<grpc::Channel>& ch, const std::string& refId) {
  auto stub = pluginv2::Data::NewStub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  pluginv2::QueryDataRequest req;
  req.add_queries()->set_refid(refId);
  pluginv2::QueryDataResponse resp;
  return stub->QueryData(&ctx, req, &resp);
}

// A failed call is recorded with EXPECT, so the calling test carries on to its exit and cleanup
// checks.
void shutdownPlugin(const std::shared_ptr<grpc::Channel>& ch) {
  auto stub = plugin::GRPCController::NewStub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  plugin::Empty in, out;
  EXPECT_TRUE(stub->Shutdown(&ctx, in, &out).ok());
}

TEST(FrameworkE2E, WithoutCookieRefusesToRun) {
  e2e::PluginProcess p(kPlugin, {}, {}, /*withCookie=*/false);
  // Exit status 1 and an empty stdout together show that the refusal came before any handshake
  // line.
  EXPECT_EQ(p.WaitExit(), 1);
  EXPECT_EQ(p.Stdout(), "");
  EXPECT_EQ(p.Stderr().rfind("This binary is a plugin. These are not meant to be executed directly.\n", 0), 0u);
}

TEST(FrameworkE2E, HandshakeFieldsAndVersionNegotiation) {
  struct Case {
    std::map<std::string, std::string> env;
    size_t fields;
    std::string stderrHas;
  };
  // Version 2 is expected in every case, even when the host offers only 1 or nothing. An
  // unreadable entry, as in "x,2", is logged and does not stop the start. The multiplexing
  // variable adds a seventh field even though its value is "false".
  const Case cases[] = {
      {{{"PLUGIN_PROTOCOL_VERSIONS", "1"}}, 6, ""},
      {{{"PLUGIN_PROTOCOL_VERSIONS", "x,2"}}, 6, "server sent invalid plugin version \"x\""},
      {{{"PLUGIN_MULTIPLEX_GRPC", "false"}}, 7, ""},
      {{}, 6, ""},
  };
  for (const auto& c : cases) {
    auto s = start(c.env);
    ASSERT_EQ(s.hs.fields.size(), c.fields) << s.hs.line << s.proc->Stderr();
    EXPECT_EQ(s.hs.coreVersion, 1);
    EXPECT_EQ(s.hs.appVersion, 2);
    EXPECT_EQ(s.hs.network, "unix");
    EXPECT_EQ(s.hs.protocol, "grpc");
    EXPECT_EQ(s.hs.certBase64, "");
    if (c.fields == 7) {
      EXPECT_EQ(s.hs.fields[6], "true");
    } else {
      // With six fields the empty certificate field comes last, so the line ends in its separator.
      EXPECT_EQ(s.hs.line.back(), '|');
    }
    EXPECT_NE(s.proc->Stderr().find(c.stderrHas), std::string::npos) << s.proc->Stderr();
    EXPECT_EQ(std::filesystem::path(s.hs.address).filename().string().rfind("plugin", 0), 0u);
  }
}

TEST(FrameworkE2E, ShutdownRemovesSocketAndExitsZero) {
  std::string dir = e2e::MakeTempDir();
  // The test's own group is used because a process may hand its files to a group it belongs to
  // without extra privileges.
  auto s = start({{"PLUGIN_UNIX_SOCKET_DIR", dir}, {"PLUGIN_UNIX_SOCKET_GROUP", std::to_string(getgid())}});
  ASSERT_FALSE(s.hs.address.empty()) << s.proc->Stderr();
  EXPECT_EQ(std::filesystem::path(s.hs.address).parent_path(), dir);
  struct stat st;
  ASSERT_EQ(stat(s.hs.address.c_str(), &st), 0);
  // The mask drops the file type bits that stat also puts in st_mode, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  auto ch = s.proc->Connect(s.hs);
  EXPECT_TRUE(query(ch, "A").ok());
  shutdownPlugin(ch);
  // The exit is awaited before looking for the socket file, since its removal may come after the
  // Shutdown reply.
  EXPECT_EQ(s.proc->WaitExit(), 0);
  EXPECT_FALSE(std::filesystem::exists(s.hs.address));
  std::filesystem::remove_all(dir);
}

TEST(FrameworkE2E, InterruptsAreIgnoredAndCounted) {
  auto s = start({});
  ASSERT_FALSE(s.hs.address.empty());
  auto waitFor = [&](const std::string& text) {
    // Gives up silently after about 2 seconds (100 polls of 20 ms); the expectations at the end of
    // the test catch a count that never came.
    for (int i = 0; i < 100 && s.proc->Stderr().find(text) == std::string::npos; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  // One at a time: pending signals of one kind coalesce.
  s.proc->Signal(SIGINT);
  waitFor("\"count\":1");
  s.proc->Signal(SIGINT);
  waitFor("\"count\":2");
  auto ch = s.proc->Connect(s.hs);
  // A successful query after both signals shows that the plugin still serves, not merely that it
  // logged them.
  EXPECT_TRUE(query(ch, "A").ok());
  EXPECT_NE(s.proc->Stderr().find(R"("@level":"trace","@message":"plugin received interrupt signal, ignoring","@timestamp")"),
            std::string::npos);
  EXPECT_NE(s.proc->Stderr().find("\"count\":2"), std::string::npos) << s.proc->Stderr();
}

TEST(FrameworkE2E, PanicFailsOnlyThatCall) {
  auto s = start({});
  auto ch = s.proc->Connect(s.hs);
  grpc::Status st = query(ch, "panic");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "panic triggered: boom in panic");
  // Success on the same channel shows that the process outlived the panic.
  EXPECT_TRUE(query(ch, "after").ok());
  // The log line travels through the stderr pipe: wait for it to arrive.
  const std::string line = "\"@message\":\"panic triggered\"";
  // Polls for at most about 5 seconds (250 times 20 ms), then leaves the verdict to the
  // expectation below.
  for (int i = 0; i < 250 && s.proc->Stderr().find(line) == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(s.proc->Stderr().find(line), std::string::npos);
}

TEST(FrameworkE2E, StandardOutputTravelsThroughStreamStdio) {
  auto s = start({});
  auto ch = s.proc->Connect(s.hs);
  auto stub = plugin::GRPCStdio::NewStub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  google::protobuf::Empty empty;
  auto reader = stub->StreamStdio(&ctx, empty);
  // Let the stream be registered before writing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(query(ch, "print").ok());
  plugin::StdioData msg;
  // Read blocks until a message arrives or the call ends, so the 10 second deadline bounds the
  // wait if nothing is forwarded.
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_EQ(msg.channel(), plugin::StdioData::STDOUT);
  EXPECT_EQ(msg.data(), "hello through stdio\n");
  ctx.TryCancel();
  // The line never reached the process's original standard output.
  EXPECT_EQ(s.proc->Stdout().find("hello through stdio"), std::string::npos);
}

TEST(FrameworkE2E, MutualTLSAcceptsOnlyTrustedClients) {
  e2e::ClientIdentity trusted = e2e::GenerateClientIdentity();
  e2e::ClientIdentity stranger = e2e::GenerateClientIdentity();
  auto s = start({{"PLUGIN_CLIENT_CERT", trusted.certPEM}});
  ASSERT_FALSE(s.hs.certBase64.empty()) << s.proc->Stderr();
  // The certificate travels as base64 without padding, so whoever decodes it must not insist on
  // trailing '=' signs.
  EXPECT_EQ(s.hs.certBase64.find('='), std::string::npos);
  EXPECT_TRUE(query(s.proc->Connect(s.hs, &trusted), "A").ok());
  // The stranger's identity is generated just like the trusted one; it differs only in not being
  // the certificate handed to the plugin at launch.
  EXPECT_FALSE(query(s.proc->Connect(s.hs, &stranger), "A").ok());
  EXPECT_FALSE(query(s.proc->Connect(s.hs, nullptr), "A").ok());
}

TEST(FrameworkE2E, BadSetupIsReportedWithoutHandshake) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string logged;
  };
  const Case cases[] = {
      {{{"PLUGIN_UNIX_SOCKET_DIR", "/nonexistent/pluma"}},
       "\"error\":\"createtemp /nonexistent/pluma/plugin*: no such file or directory\""},
      {{{"PLUGIN_UNIX_SOCKET_GROUP", "no-such-group-pluma"}},
       "\"error\":\"failed to find gid from \\\"no-such-group-pluma\\\": group: unknown group no-such-group-pluma\""},
  };
  for (const auto& c : cases) {
    // Launched without start(), as these processes should exit with no handshake to read.
    e2e::PluginProcess p(kPlugin, {}, c.env);
    EXPECT_EQ(p.WaitExit(), 1);
    EXPECT_EQ(p.Stdout(), "");
    EXPECT_NE(p.Stderr().find("\"@message\":\"plugin init error\""), std::string::npos) << p.Stderr();
    EXPECT_NE(p.Stderr().find(c.logged), std::string::npos) << p.Stderr();
  }
  // A client certificate that does not parse is logged; nobody can connect.
  auto s = start({{"PLUGIN_CLIENT_CERT", "not a certificate"}});
  EXPECT_NE(s.proc->Stderr().find("client cert provided but failed to parse"), std::string::npos);
  e2e::ClientIdentity any = e2e::GenerateClientIdentity();
  EXPECT_FALSE(query(s.proc->Connect(s.hs, &any), "A").ok());
}

}  // namespace
