// The parts of live queries below the stream: the spec's live member, the
// polling a panel gets, channel keys and paths, the registry of keys and
// the packets each poll turns into.
#include <gtest/gtest.h>

#include <thread>

#include "data/field.h"
#include "data/frame.h"
#include "json/parse.h"
#include "sdk/pluginspec/check.h"
#include "sdk/pluginspec/pluginclient/live/live_query.h"
#include "sdk/pluginspec/pluginclient/live/packets.h"
#include "sdk/pluginspec/pluginclient/live/registry.h"

namespace {

using namespace pluginclient;
using namespace std::chrono_literals;

// An empty mode is sound, but an empty interval is not. The bound lies at 1s, which passes, while
// 500ms is a readable duration that is too short and soon is not readable at all; each of the two
// has its own message.
TEST(LiveSpec, FaultsOfTheLiveMember) {
  struct Case {
    pluginspec::LiveDef live;
    std::string fault;  // "" when sound
  } cases[] = {
      {{"10s", ""}, ""},
      {{"1m30s", "replace"}, ""},
      {{"1s", "append"}, ""},
      {{"", ""}, ".interval: a live query needs an interval, such as \"10s\""},
      {{"soon", ""}, ".interval: invalid duration \"soon\" (expected a number with ms, s, m or h, such as \"30s\")"},
      {{"500ms", ""}, ".interval: the live interval 500ms is shorter than 1s"},
      {{"10s", "stream"}, ".mode: unknown live mode \"stream\" (expected \"append\" or \"replace\")"},
  };
  for (const auto& c : cases) {
    auto faults = pluginspec::LiveFaults(c.live);
    // Only the first fault is compared, as its path and message joined by a colon, so a definition
    // with several faults would show just one here.
    std::string got = faults.empty() ? "" : faults[0].first + ": " + faults[0].second;
    EXPECT_EQ(got, c.fault) << c.live.interval << " " << c.live.mode;
  }
}

// The definition's 10s acts as a floor: a panel asking for 1m gets 60 s, while one asking for 2s
// gets 10 s. An unreadable interval gives no polling at all instead of falling back to the
// definition, the same result as live being false or absent.
TEST(LiveSpec, PanelsMayAskForALongerIntervalOnly) {
  pluginspec::Query def;
  def.live = pluginspec::LiveDef{"10s", "replace"};
  struct Case {
    const char* queryJSON;
    std::optional<std::chrono::milliseconds> interval;
  } cases[] = {
      {R"({"live":true})", 10s},
      {R"({"live":{"interval":"1m"}})", 60s},
      {R"({"live":{"interval":"2s"}})", 10s},
      {R"({"live":{"interval":"later"}})", std::nullopt},
      {R"({"live":false})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto q = DecodeQuery(c.queryJSON);
    ASSERT_TRUE(q.ok()) << c.queryJSON;
    auto p = live::LivePolling(*q, def);
    EXPECT_EQ(p ? std::optional(p->interval) : std::nullopt, c.interval) << c.queryJSON;
    if (p) {
      EXPECT_EQ(p->mode, live::Mode::Replace);
    }
  }
  // The panel's wish alone is not enough: without a live member in the definition there is no
  // polling.
  pluginspec::Query notLive;
  EXPECT_FALSE(live::LivePolling(*DecodeQuery(R"({"live":true})"), notLive));
}

TEST(LiveKeys, KeysNameTheQueryAndTheDataSource) {
  auto settings = std::make_shared<backend::DataSourceInstanceSettings>();
  settings->UID = "ds-a";
  settings->Updated = backend::TimeFromEpochMS(1000);
  backend::PluginContext pc;
  pc.DataSourceInstanceSettings = settings;
  auto user = std::make_shared<backend::User>();
  user->Login = "ann";
  pc.User = user;
  live::LiveQuery lq;
  lq.serviceId = "svc";
  lq.queryId = "range";
  lq.interval = 1s;
  lq.rangeLength = 3600s;
  auto q = *DecodeQuery(R"({"params":{"query":"up"},"live":true})");
  // The last argument decides whether the user takes part in the key. With false, ann and a user
  // without a login get the same key; with true, their keys must differ.
  const std::string key = live::ChannelKey(q, lq, pc, false);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(live::ChannelKey(q, lq, pc, false), key);

  auto otherUser = pc;
  otherUser.User = std::make_shared<backend::User>();
  EXPECT_EQ(live::ChannelKey(q, lq, otherUser, false), key) << "viewers share a channel";
  EXPECT_NE(live::ChannelKey(q, lq, otherUser, true), live::ChannelKey(q, lq, pc, true));

  auto otherSource = pc;
  // The settings are held by pointer and shared with pc, so they are copied before the change.
  // Editing them in place would alter the context the first key came from.
  auto s2 = std::make_shared<backend::DataSourceInstanceSettings>(*settings);
  s2->UID = "ds-b";
  otherSource.DataSourceInstanceSettings = s2;
  EXPECT_NE(live::ChannelKey(q, lq, otherSource, false), key);
  // The UID stays the same and only Updated moves from 1000 to 2000 ms, so a changed data source
  // must get new channels.
  auto changed = pc;
  auto s3 = std::make_shared<backend::DataSourceInstanceSettings>(*settings);
  s3->Updated = backend::TimeFromEpochMS(2000);
  changed.DataSourceInstanceSettings = s3;
  EXPECT_NE(live::ChannelKey(q, lq, changed, false), key);
  auto longer = lq;
  longer.rangeLength = 7200s;
  EXPECT_NE(live::ChannelKey(q, longer, pc, false), key);
  EXPECT_NE(live::ChannelKey(*DecodeQuery(R"({"params":{"query":"down"}})"), lq, pc, false), key);

  // A key is read from the short form and from the long form that names this data source. Another
  // UID, a further path segment and an empty path all give "". The 32 letters G have the right
  // length and are still refused, so the characters are checked as well.
  struct Case {
    std::string path;
    std::string key;
  } paths[] = {
      {"live/" + key, key},       {"ds/ds-a/live/" + key, key},         {"ds/ds-b/live/" + key, ""},
      {"live/" + key + "/x", ""}, {"live/" + std::string(32, 'G'), ""}, {"", ""},
  };
  for (const auto& c : paths) EXPECT_EQ(live::KeyOfPath(c.path, "ds-a"), c.key) << c.path;
  EXPECT_EQ(live::ChannelPath("ds-a", key), "ds/ds-a/live/" + key);
}

TEST(LiveKeys, TheRegistryForgetsTheLeastRecentlyUsedAndTheExpired) {
  // Room for two keys, each living 50 ms. The third Issue must push one out, and as Find counts as
  // a use, the lookup of a makes b the one to go.
  live::Registry keys(2, 50ms);
  keys.Issue("a", {});
  keys.Issue("b", {});
  EXPECT_TRUE(keys.Find("a"));  // b is now the least recently used
  keys.Issue("c", {});
  EXPECT_TRUE(keys.Find("a"));
  EXPECT_FALSE(keys.Find("b"));
  EXPECT_TRUE(keys.Find("c"));
  // By now both a and c have outlived their 50 ms. The lookup removes a, but c still counts in
  // Size because nothing has looked for it since.
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(keys.Find("a"));
  EXPECT_EQ(keys.Size(), 1u);
}

// Makes one row per given second, with the time in milliseconds and the value equal to the second.
// Another valueName changes the schema but not the rows.
data::FramePtr series(const std::vector<int64_t>& seconds, const std::string& valueName = "value") {
  std::vector<data::Time> times;
  std::vector<double> values;
  for (int64_t s : seconds) {
    times.push_back(data::Time::FromUnixMilli(s * 1000));
    values.push_back(static_cast<double>(s));
  }
  return data::NewFrame("up", data::NewField("time", std::nullopt, times),
                        data::NewField(valueName, std::nullopt, values));
}

// The row times (seconds) and halves of a packet.
std::string describe(const std::string* packet) {
  // A null packet means that there is nothing to send to this subscriber, which is a valid outcome
  // and not an error.
  if (!packet) return "nothing";
  auto doc = json::Parse(*packet);
  if (!doc.ok()) return "bad json";
  std::string out = doc->find("schema") ? "schema+" : "";
  const json::Value* data = doc->find("data");
  if (!data) return out + "no data";
  out += "data";
  // Takes the first column as the times, which holds because series puts the time field first. A
  // time of 11000 ms prints as 11.
  for (const auto& t : data->find("values")->asArray()[0].asArray())
    out += " " + std::to_string(int64_t(t.asNumber() / 1000));
  return out;
}

TEST(LivePackets, AppendSendsTheSchemaOnceThenOnlyNewerRows) {
  live::FrameHistory history(live::Mode::Append);
  // The start is given in nanoseconds and is exclusive: with 10 s, the rows 9 and 10 of the first
  // poll count as old and only 11 and 12 go out.
  history.StartAfter(int64_t(10) * 1000000000);
  live::SubscriberView first, late;
  struct Poll {
    std::vector<data::FramePtr> frames;
    std::string forFirst;
    std::string forLate;  // "-": not yet subscribed
  } polls[] = {
      {{series({9, 10, 11, 12})}, "schema+data 11 12", "-"},
      {{series({11, 12, 13})}, "data 13", "schema+data 13"},
      {{series({12, 13})}, "nothing", "nothing"},
      {{series({14}, "renamed")}, "schema+data 14", "schema+data 14"},
  };
  for (const auto& p : polls) {
    // The history picks the new rows once for all subscribers; each view then chooses between the
    // packet with the schema and the one without, depending on what it has already had. That is
    // why the late view must not call Pick before it joins.
    auto packets = history.Next(p.frames);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(describe(first.Pick(packets[0])), p.forFirst);
    if (p.forLate != "-") {
      EXPECT_EQ(describe(late.Pick(packets[0])), p.forLate);
    }
  }
  EXPECT_EQ(history.Newest(), int64_t(14) * 1000000000);
  // After an error notice the schema comes again.
  first.Forget();
  EXPECT_EQ(describe(first.Pick(history.Next({series({15})})[0])), "schema+data 15");
}

TEST(LivePackets, ReplaceAndFramesWithoutTimeSendTheWholeFrame) {
  // This table has no time field, so append mode can't tell new rows from old ones and has to send
  // all of them at each poll.
  auto table = data::NewFrame("t", data::NewField("n", std::nullopt, std::vector<double>{1, 2}));
  for (auto mode : {live::Mode::Replace, live::Mode::Append}) {
    live::FrameHistory history(mode);
    live::SubscriberView view;
    auto frames =
        mode == live::Mode::Replace ? std::vector<data::FramePtr>{series({1, 2})} : std::vector<data::FramePtr>{table};
    auto first = history.Next(frames);
    auto again = history.Next(frames);
    EXPECT_NE(view.Pick(first[0])->find("\"schema\""), std::string::npos);
    const std::string* second = view.Pick(again[0]);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->find("\"schema\""), std::string::npos);
    // The rows must be there in full the second time too: the times 1 s and 2 s as [1000,2000] in
    // the replace case, the column n as [1,2] in the append case.
    EXPECT_NE(second->find(mode == live::Mode::Replace ? "[1000,2000]" : "[1,2]"), std::string::npos) << *second;
  }
}

TEST(LivePackets, AnErrorNoticeIsAFrameWithTheNotice) {
  EXPECT_EQ(
      live::ErrorNoticePacket("upstream down <5xx>"),
      R"({"schema":{"meta":{"typeVersion":[0,0],"notices":[{"severity":"error","text":"upstream down \u003c5xx\u003e"}]},"fields":[]},"data":{"values":[]}})");
}

}  // namespace
