// Live queries through the real executable against a local Prometheus
// server that scrapes itself every second: the first answer names a
// channel, the channel subscribes only where it was issued, and the
// stream polls the server once per interval however many watch it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "e2e/specs/spec_plugin.h"
#include "support/missing_peer.h"
#include "support/prometheus.h"
#include "tracing/otlp_receiver.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Wall-clock time as epoch milliseconds, the unit of the query ranges and of the row times
// compared below; waits and gaps are measured with the steady `Clock` instead.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The `live` member is what asks for a channel: the same query without it is expected to name
// none.
const char* kLiveRange = R"({"queryType":"range","params":{"query":"up","step":1},"live":true})";

// Reads `channel` from the metadata of the first frame only. No frames, unparsable metadata and a
// missing or non-string member all give "", so a test can compare with "" to say that no channel
// was issued.
std::string channelOf(const spece2e::Answer& a) {
  if (a.frames.empty()) return "";
  auto meta = json::Parse(a.frames[0].metaText);
  if (!meta.ok()) return "";
  const json::Value* c = meta->find("channel");
  return c && c->isString() ? c->asString() : "";
}

// One stream packet read back: which halves it has, its rows' times and
// its error notice.
struct Packet {
  // Set by the mere presence of the key, whatever it holds; a packet whose data has no rows still
  // counts as having data.
  bool schema = false, data = false;
  // The first column of the packet's values. An entry that is not a number is kept as -1, so a
  // check for increasing times fails on it instead of passing over it.
  std::vector<double> times;
  // Empty means no notice of severity "error". One without a readable text is stored as "?" to
  // keep that distinction, and with several the last one wins.
  std::string notice;
  // Taken when the packet is read here, not from its contents, so differences between packets are
  // arrival gaps as the client sees them.
  Clock::time_point at;
};

// Bytes that do not parse fail the test but still return a packet, with only its time set; a fatal
// assertion cannot be used in a function that returns a value.
Packet readPacket(const std::string& bytes) {
  Packet p;
  p.at = Clock::now();
  auto doc = json::Parse(bytes);
  EXPECT_TRUE(doc.ok()) << bytes;
  if (!doc.ok()) return p;
  if (const json::Value* schema = doc->find("schema")) {
    p.schema = true;
    if (const json::Value* meta = schema->find("meta"))
      if (const json::Value* notices = meta->find("notices"); notices && notices->isArray())
        for (const auto& n : notices->asArray())
          if (const json::Value* sev = n.find("severity"); sev && sev->isString() && sev->asString() == "error")
            p.notice = n.find("text") && n.find("text")->isString() ? n.find("text")->asString() : "?";
  }
  if (const json::Value* data = doc->find("data")) {
    p.data = true;
    const json::Value* values = data->find("values");
    // Values are stored by column, so [[1000,2000],[1,1]] is two rows and yields the times 1000
    // and 2000. Every level is checked first because a packet may carry no columns at all.
    if (values && values->isArray() && !values->asArray().empty() && values->asArray()[0].isArray())
      for (const auto& t : values->asArray()[0].asArray()) p.times.push_back(t.isNumber() ? t.asNumber() : -1);
  }
  return p;
}

// A RunStream call as the host makes it.
class Stream {
 public:
  // Opens the call at once. Deadline and metadata have to be on the context before RunStream,
  // which sends them; the 180 s deadline also ends any read that would otherwise block forever.
  // The plugin object is used only in here, so a Stream may outlive it.
  Stream(spece2e::SpecPlugin& plugin, const std::string& path, const std::string& traceparent = "") {
    pluginv2::RunStreamRequest req;
    *req.mutable_plugincontext() = plugin.Context();
    req.set_path(path);
    ctx_.set_deadline(std::chrono::system_clock::now() + 180s);
    if (!traceparent.empty()) ctx_.AddMetadata("traceparent", traceparent);
    reader_ = pluginv2::Stream::NewStub(plugin.Channel())->RunStream(&ctx_, req);
  }
  // The next packet, or nothing when the stream ended.
  std::optional<Packet> Next() {
    // Blocks until a packet arrives. Nothing is returned both for a normal end and for a failed
    // call; Finish tells the two apart.
    pluginv2::StreamPacket packet;
    if (!reader_->Read(&packet)) return std::nullopt;
    return readPacket(packet.data());
  }
  // Only requests cancellation and returns at once, so a test that depends on the effect has to
  // wait for it.
  void Cancel() { ctx_.TryCancel(); }
  grpc::Status Finish() { return reader_->Finish(); }

 private:
  // Declared before the reader so that it is destroyed after it: the call uses the context for as
  // long as it lives. A context serves one call, hence one Stream per call.
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<pluginv2::StreamPacket>> reader_;
};

// Returns the status inside the answer. A refused path is still a successful call, so a failed RPC
// is reported separately as a test failure.
int subscribe(spece2e::SpecPlugin& plugin, const std::string& path) {
  pluginv2::SubscribeStreamRequest req;
  *req.mutable_plugincontext() = plugin.Context();
  req.set_path(path);
  pluginv2::SubscribeStreamResponse resp;
  grpc::ClientContext ctx;
  auto st = pluginv2::Stream::NewStub(plugin.Channel())->SubscribeStream(&ctx, req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  return static_cast<int>(resp.status());
}

// A sample of the plugin's metrics (0 when absent).
double metric(spece2e::SpecPlugin& plugin, const std::string& series) {
  pluginv2::CollectMetricsRequest req;
  pluginv2::CollectMetricsResponse resp;
  grpc::ClientContext ctx;
  auto st = pluginv2::Diagnostics::NewStub(plugin.Channel())->CollectMetrics(&ctx, req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  const std::string& text = resp.metrics().prometheus();
  // The newline and the space pin the match to a whole series name at the start of a line, so
  // labels must be spelled in the order the plugin writes them. The value starts after both: for
  // the 18 characters of `pluma_live_streams` that is 20 past the match.
  auto at = text.find("\n" + series + " ");
  return at == std::string::npos ? 0 : std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

class LiveQueries : public ::testing::Test {
 protected:
  // Waiting for scrapes makes sure the first range query has rows to answer with.
  void SetUp() override {
    std::string why;
    prom_ = support::PrometheusServer::Start(&why);
    if (!prom_) PLUMA_SKIP_WITHOUT_PEER() << why;
    ASSERT_TRUE(prom_->WaitForScrapes(3)) << "no scrapes";
    startPlugin({});
  }
  // Also replaces a running plugin: the new one is constructed before the assignment destroys the
  // old. The server URL is set last and so overrides an entry of the same name in `env`.
  void startPlugin(std::map<std::string, std::string> env) {
    env["PLUMA_SERVER_URL_PROMETHEUS"] = prom_->URL();
    plugin_ = std::make_unique<spece2e::SpecPlugin>(support::SourceDir() + "/examples/specs/prometheus.json", env);
    ASSERT_TRUE(plugin_->started()) << plugin_->Stderr();
  }
  // A live range query over the last minute; its channel.
  std::string liveChannel() {
    // The range moves with the clock on each call, yet a repeated call is expected to return the
    // same channel, so the time range must not be part of what identifies it.
    auto a = plugin_->Query(kLiveRange, nowMs() - 60000, nowMs());
    EXPECT_EQ(a.error, "") << plugin_->Stderr();
    return channelOf(a);
  }
  // The stream path the host sends for the channel ("live/<key>").
  static std::string streamPath(const std::string& channel) {
    // "ds/spec-ds/live/ab" becomes "live/ab". An empty channel turns into a path that cannot name
    // a stream, so the test fails at the plugin's answer.
    auto at = channel.find("live/");
    return at == std::string::npos ? "no channel" : channel.substr(at);
  }
  // Declared before the plugin so that it is destroyed after it; the plugin never polls a server
  // that the fixture has already torn down.
  std::optional<support::PrometheusServer> prom_;
  std::unique_ptr<spece2e::SpecPlugin> plugin_;
};

TEST_F(LiveQueries, FirstAnswerNamesAChannelThatSubscribesOnlyWhereIssued) {
  const std::string channel = liveChannel();
  const std::string prefix = "ds/spec-ds/live/";
  ASSERT_EQ(channel.substr(0, prefix.size()), prefix) << channel;
  const std::string key = channel.substr(prefix.size());
  // The key is 32 lowercase hex digits, which lets the table below build a well-formed but unknown
  // key from 32 times 'a'.
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_EQ(liveChannel(), channel) << "the same query, the same channel";
  EXPECT_EQ(
      channelOf(plugin_->Query(R"({"queryType":"range","params":{"query":"up","step":1}})", nowMs() - 60000, nowMs())),
      "")
      << "a query that does not ask for live";
  EXPECT_EQ(channelOf(plugin_->Query(R"({"queryType":"instant","params":{"query":"up"},"live":true})", nowMs() - 60000,
                                     nowMs())),
            "")
      << "a definition without live";
  EXPECT_NE(
      channelOf(plugin_->Query(R"({"queryType":"range","params":{"query":"up","step":1},"live":{"interval":"5s"}})",
                               nowMs() - 60000, nowMs())),
      channel)
      << "a longer interval is another channel";

  const int OK = pluginv2::SubscribeStreamResponse::OK, NOT_FOUND = pluginv2::SubscribeStreamResponse::NOT_FOUND;
  struct Case {
    const char* name;
    std::string path;
    int status;
  } cases[] = {
      {"the key as the host sends it", "live/" + key, OK},
      {"the whole channel", channel, OK},
      {"an unknown key", "live/" + std::string(32, 'a'), NOT_FOUND},
      {"not a key", "live/../../etc", NOT_FOUND},
      {"another data source's prefix", "ds/other/live/" + key, NOT_FOUND},
  };
  for (const auto& c : cases) EXPECT_EQ(subscribe(*plugin_, c.path), c.status) << c.name;
  {
    Stream unknown(*plugin_, "live/" + std::string(32, 'a'));
    // The call itself opens; the refusal shows as a stream with no packets, and its reason only in
    // the final status.
    EXPECT_FALSE(unknown.Next());
    EXPECT_EQ(unknown.Finish().error_code(), grpc::StatusCode::NOT_FOUND);
  }

  {
    pluginv2::PublishStreamRequest req;
    *req.mutable_plugincontext() = plugin_->Context();
    req.set_path("live/" + key);
    req.set_data("{}");
    pluginv2::PublishStreamResponse resp;
    grpc::ClientContext ctx;
    // The RPC succeeds although publishing is refused: the refusal is the status in the response.
    ASSERT_TRUE(pluginv2::Stream::NewStub(plugin_->Channel())->PublishStream(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.status(), pluginv2::PublishStreamResponse::PERMISSION_DENIED);
  }

  // Another data source never subscribes with this key.
  plugin_->DataSource(12, "other-ds");
  EXPECT_EQ(subscribe(*plugin_, "live/" + key), NOT_FOUND);
  plugin_->DataSource(11, "spec-ds");
  // Calls for another data source in between must not have dropped the first one's channels.
  EXPECT_EQ(subscribe(*plugin_, "live/" + key), OK);
  // Changed settings: the old key is gone, the query gets a fresh one.
  plugin_->Settings("{}");
  // Checked before any new query is made, so the changed settings alone are enough to invalidate
  // the key.
  EXPECT_EQ(subscribe(*plugin_, "live/" + key), NOT_FOUND);
  const std::string fresh = liveChannel();
  EXPECT_NE(fresh, channel);
  EXPECT_EQ(subscribe(*plugin_, fresh), OK);
}

TEST_F(LiveQueries, StreamSendsTheSchemaOnceThenOnlyNewRows) {
  const std::string channel = liveChannel();
  ASSERT_FALSE(channel.empty());
  Stream s(*plugin_, streamPath(channel));
  std::vector<Packet> packets;
  while (packets.size() < 4) {
    auto p = s.Next();
    ASSERT_TRUE(p) << plugin_->Stderr();
    ASSERT_EQ(p->notice, "");
    packets.push_back(*p);
  }
  EXPECT_TRUE(packets[0].schema && packets[0].data);
  // Carried across packets, so each row must be newer than every row before it: times 1000, 2000
  // and then 2000 again in the next packet fail. It starts a minute back, the reach of the query.
  double last = static_cast<double>(nowMs() - 60000);
  for (size_t i = 0; i < packets.size(); ++i) {
    if (i > 0) {
      EXPECT_FALSE(packets[i].schema) << "packet " << i;
      EXPECT_TRUE(packets[i].data) << "packet " << i;
      EXPECT_FALSE(packets[i].times.empty()) << "a data-only packet has new rows";
    }
    for (double t : packets[i].times) {
      EXPECT_GT(t, last) << "packet " << i << " repeats a row";
      last = t;
    }
  }
  EXPECT_NE(plugin_->Stderr().find("live stream started"), std::string::npos);
}

TEST_F(LiveQueries, UpstreamOutageSendsErrorNoticesAndRecovers) {
  const std::string channel = liveChannel();
  Stream s(*plugin_, streamPath(channel));
  auto first = s.Next();
  ASSERT_TRUE(first && first->notice.empty()) << plugin_->Stderr();
  prom_->Stop();
  std::vector<Packet> notices;
  // Packets with rows may still arrive before the first failed poll and are passed over.
  while (notices.size() < 3) {
    auto p = s.Next();
    ASSERT_TRUE(p);
    if (!p->notice.empty()) notices.push_back(*p);
  }
  // The polls back off: each wait after a failure is longer than the last.
  auto gap1 = notices[1].at - notices[0].at, gap2 = notices[2].at - notices[1].at;
  // Half a second of margin keeps jitter from looking like back-off: gaps of 2 s and 4 s pass, 2 s
  // and 2.3 s do not.
  EXPECT_GT(gap2, gap1 + 500ms);
  ASSERT_TRUE(prom_->Restart());
  // A notice may still come before the next poll succeeds, so notices are skipped until the first
  // packet without one. The stream's deadline bounds the loop.
  while (true) {
    auto p = s.Next();
    ASSERT_TRUE(p);
    if (p->notice.empty()) {
      EXPECT_TRUE(p->schema) << "after a notice the schema comes again";
      break;
    }
  }
  // Each of the three notices stands for a failed poll, and the counter must have seen them all.
  EXPECT_GE(metric(*plugin_, R"(pluma_live_polls_total{outcome="error",query="range",service="prometheus"})"), 3);
}

TEST_F(LiveQueries, HostCancelChangedSettingsAndPluginStopEndTheStreamWithinASecond) {
  const std::string channel = liveChannel();
  {
    Stream s(*plugin_, streamPath(channel));
    ASSERT_TRUE(s.Next());
    EXPECT_EQ(metric(*plugin_, "pluma_live_streams"), 1);
    s.Cancel();
    auto cancelled = Clock::now();
    // Gives up after 5 s so that a stream that never ends fails the one-second check below instead
    // of hanging the test.
    while (metric(*plugin_, "pluma_live_streams") != 0 && Clock::now() - cancelled < 5s)
      std::this_thread::sleep_for(20ms);
    EXPECT_LT(Clock::now() - cancelled, 1s);
    EXPECT_NE(plugin_->Stderr().find(R"("reason":"cancelled")"), std::string::npos) << plugin_->Stderr();
  }
  // Changed settings: the next call builds a new instance, whose arrival
  // ends the old one's streams.
  {
    Stream s(*plugin_, streamPath(channel));
    ASSERT_TRUE(s.Next());
    plugin_->Settings("{}");
    auto changed = Clock::now();
    // The plugin learns of new settings from the context of a call, so some call has to follow the
    // change before the old stream can end.
    EXPECT_EQ(plugin_->Health().first, 1);
    // Packets already on their way are drained until the stream closes.
    while (s.Next()) {
    }
    EXPECT_LT(Clock::now() - changed, 1s);
    // A change of settings ends the stream normally, with an OK status rather than an error.
    EXPECT_TRUE(s.Finish().ok());
    EXPECT_NE(plugin_->Stderr().find(R"("reason":"data source changed")"), std::string::npos);
  }
  // The earlier channel went with the old settings, so the last part needs one issued under the
  // current ones.
  const std::string fresh = liveChannel();
  Stream s(*plugin_, streamPath(fresh));
  ASSERT_TRUE(s.Next());
  // Stopping runs on its own thread because this one has to be reading to see when the stream
  // ends. The join below keeps the fixture from being torn down while the reset is running.
  std::thread stop([this] { plugin_.reset(); });
  auto stopping = Clock::now();
  while (s.Next()) {
  }
  EXPECT_LT(Clock::now() - stopping, 1s);
  stop.join();
}

TEST_F(LiveQueries, FiftyStreamsOnOneChannelMakeOneRequestPerInterval) {
  const std::string channel = liveChannel();
  const std::string requests = R"(pluma_upstream_requests_total{query="range",service="prometheus",status_code="200"})";
  // The counter already includes the query that issued the channel, so only the difference is
  // compared.
  const double before = metric(*plugin_, requests);
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 50; ++i) streams.push_back(std::make_unique<Stream>(*plugin_, streamPath(channel)));
  std::atomic<int> packets{0};
  std::vector<std::thread> readers;
  const auto started = Clock::now();
  // Capturing the element by reference is sound because the vector no longer grows and the readers
  // are joined before it goes away.
  for (auto& s : streams)
    readers.emplace_back([&s, &packets, started] {
      // The time is checked only between packets, so a reader can run past 5 s while it waits for
      // one; the limits below therefore use the measured time.
      while (Clock::now() - started < 5s)
        if (s->Next()) packets++;
        else break;
    });
  for (auto& r : readers) r.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const double sent = metric(*plugin_, requests) - before;
  // An average of three packets per stream, 150 in all, where about five would be expected from
  // one poll a second.
  EXPECT_GE(packets.load(), 50 * 3);
  EXPECT_GE(sent, elapsed - 1.5) << "a poll every second";
  // With 5.4 s elapsed, 4 to 6 requests pass; a poll per stream would make some 250.
  EXPECT_LE(sent, elapsed + 1) << "one upstream request per second for fifty streams";
  // The streams that made the polls may go: the one left still gets them.
  for (size_t i = 0; i + 1 < streams.size(); ++i) streams[i]->Cancel();
  // The first packet may have been queued before the cancels, so a second one is read as well.
  EXPECT_TRUE(streams.back()->Next());
  EXPECT_TRUE(streams.back()->Next());
  streams.back()->Cancel();
}

// pluma-host query --live prints the first answer, then each packet.
TEST_F(LiveQueries, PlumaHostFollowsTheStream) {
  plumahost::LaunchOptions o;
  o.args = {"--plugin=" + support::BuiltExecutable("src/pkg/pluma"),
            "--spec=" + support::SourceDir() + "/examples/specs/prometheus.json",
            "query",
            "-q",
            "range",
            "-p",
            "query=up",
            "-p",
            "step=1",
            "--from",
            "now-5s",
            "--live",
            "--count",
            "3",
            "-o",
            "ndjson"};
  o.env = {{"PLUMA_SERVER_URL_PROMETHEUS", prom_->URL()}};
  o.inheritEnv = true;
  o.withCookie = false;
  plumahost::PluginProcess host(support::BuiltExecutable("tools/pluma-host/pluma-host"), std::move(o));
  // The host process ends by itself after the three packets given with --count; a stream that
  // stalls runs into the 60 s limit.
  EXPECT_EQ(host.WaitExit(60s), 0) << host.Stderr();
  EXPECT_NE(host.Stderr().find("live channel ds/"), std::string::npos) << host.Stderr();
  // The first answer's rows and at least one row of each of three packets.
  size_t rows = 0;
  // Counts the output objects that begin with a time. Stepping `at` forward by one keeps the
  // search from finding the same match again.
  for (size_t at = 0; (at = host.Stdout().find("{\"time\":", at)) != std::string::npos; ++at) rows++;
  EXPECT_GE(rows, 4u) << host.Stdout();
}

namespace otrace = opentelemetry::proto::trace::v1;

// Span ids arrive as raw bytes while the test writes its trace id as text: the byte 0x77 becomes
// "77", and 16 bytes become 32 digits. Reading them as unsigned keeps the shifted value a valid
// index into the digits.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Each poll is a client span in the trace of the stream that started the
// channel, with the upstream request below it.
TEST_F(LiveQueries, EachPollIsAClientSpan) {
  // Must exist before the plugin, which is given its address, and must still be there when the
  // plugin flushes on stopping.
  tracingtest::OtlpReceiver receiver;
  startPlugin({{"VT_INSTANCE_OTLP_ADDRESS", receiver.Address()},
               {"VT_INSTANCE_OTLP_SAMPLER_TYPE", "const"},
               {"VT_INSTANCE_OTLP_SAMPLER_PARAM", "1"}});
  const std::string traceId = "77777777777777777777777777777777";
  const std::string channel = liveChannel();
  {
    // A traceparent holds version, trace id, parent span id and flags; the final 01 marks the
    // trace as sampled.
    Stream s(*plugin_, streamPath(channel), "00-" + traceId + "-00f067aa0ba902b7-01");
    ASSERT_TRUE(s.Next());
    ASSERT_TRUE(s.Next());
    s.Cancel();
  }
  plugin_.reset();  // the plugin flushes its spans as it stops
  auto spans = receiver.WaitSpans(4);
  // These point into `spans`, which must stay unchanged while they are in use.
  std::vector<const otrace::Span*> polls;
  const otrace::Span* stream = nullptr;
  for (const auto& span : spans) {
    // Leaves out spans of other traces, such as those of the query that issued the channel, which
    // was sent without this trace id.
    if (hex(span.trace_id()) != traceId) continue;
    if (span.name() == "live poll") polls.push_back(&span);
    if (span.name() == "sdk.runStream") stream = &span;
  }
  ASSERT_GE(polls.size(), 2u) << spans.size() << " spans";
  ASSERT_TRUE(stream);
  for (const auto* poll : polls) {
    EXPECT_EQ(poll->kind(), otrace::Span::SPAN_KIND_CLIENT);
    // Both ids are raw bytes here, so they compare directly without `hex`.
    EXPECT_EQ(poll->parent_span_id(), stream->span_id());
    EXPECT_EQ(tracingtest::attr(*poll, "live.channel"), channel);
    EXPECT_EQ(tracingtest::attr(*poll, "query"), "range");
    bool upstream = false;
    for (const auto& span : spans)
      upstream = upstream || (span.name() == "GET" && span.parent_span_id() == poll->span_id());
    EXPECT_TRUE(upstream) << "the poll's request is a span below it";
  }
}

}  // namespace
