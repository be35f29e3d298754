// Cached answers through the whole connector (Client::QueryData with its
// HTTP client) against a local server that counts requests: a hit gives
// the frames a new framing of the cached answer would give, with its own
// age, without framing the answer again.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pluginclient/connector_test_util.h"
#include "sdk/pluginspec/pluginclient/framed_cache.h"
#include "support/counting_server_fixture.h"

namespace pluginclient::testing {
namespace {

// One service whose queries frame the same answer ({p}) differently.
std::string FramingSpec(const std::string& base) {
  // For the same p all five queries send the same request and differ only in parsingOptions. The
  // frames of ranged also depend on the time range through ${__from}, those of clock on the moment
  // $millis() is evaluated, and counted goes through the custom framer that build registers.
  std::string s = R"({
  "name": "Test", "services": ["svc"],
  "$defs": {
    "services": {"svc": {"name": "Svc", "type": "rest", "servers": ["s"],
                         "queries": ["headers", "paths", "ranged", "clock", "counted"]}},
    "servers": {"s": {"name": "S", "url": "BASE", "authMethods": ["none"]}},
    "authMethods": {"none": {"type": "none"}},
    "queries": {
      "headers": {"path": "{p}", "params": [{"key": "p", "in": "path"}], "parsingOptions": {"rootSelector": "$.headers"}},
      "paths": {"path": "{p}", "params": [{"key": "p", "in": "path"}], "parsingOptions": {"rootSelector": "{\"where\": path}"}},
      "ranged": {"path": "{p}", "params": [{"key": "p", "in": "path"}],
                 "parsingOptions": {"rootSelector": "{\"where\": path, \"from\": \"${__from}\"}"}},
      "clock": {"path": "{p}", "params": [{"key": "p", "in": "path"}], "parsingOptions": {"rootSelector": "{\"at\": $millis()}"}},
      "counted": {"path": "{p}", "params": [{"key": "p", "in": "path"}], "parsingOptions": {"framer": "count"}}
    }
  }
})";
  s.replace(s.find("BASE"), 4, base);
  return s;
}

// The extra text goes inside the top-level object and so must begin with a comma, as in
// ,"emptyFields":true. Nothing is escaped, so type and path must be plain text.
std::string query(const std::string& type, const std::string& path, const std::string& extra = "") {
  return R"({"queryType":")" + type + R"(","params":{"p":")" + path + R"("})" + extra + "}";
}

// Frames as JSON without the cache's age (what a new framing lacks).
std::string withoutAge(const backend::DataResponse& r) {
  std::string out;
  for (const auto& f : r.Frames) {
    data::Frame copy = *f;
    if (copy.Meta) {
      // Copying a frame copies only the pointer to its metadata. The copy needs a FrameMeta of its
      // own before Custom is cleared, or the response under test would lose its age too, and
      // callers read that with ageOf afterwards.
      copy.Meta = std::make_shared<data::FrameMeta>(*copy.Meta);
      copy.Meta->Custom = json::Value();
    }
    auto j = copy.MarshalJSON();
    out += j.ok() ? *j : j.error().Message();
    out += "\n";
  }
  return out;
}

// Walks Meta, Custom, cache and ageSeconds of the first frame and gives -1 as soon as a step is
// missing or has the wrong type. A result of 0 or more therefore also shows that an age was
// present.
double ageOf(const backend::DataResponse& r) {
  if (r.Frames.empty() || !r.Frames[0]->Meta) return -1;
  const json::Value& custom = r.Frames[0]->Meta->Custom;
  if (!custom.isObject()) return -1;
  const json::Value* cache = custom.asObject().find("cache");
  if (!cache || !cache->isObject()) return -1;
  const json::Value* age = cache->asObject().find("ageSeconds");
  return age && age->isNumber() ? age->asNumber() : -1;
}

class FramedAnswersTest : public support::CountingServerTest {
 protected:
  // The framer adds to framings_ on each call and all clients of a test share that counter, so
  // expected counts are totals over them. It captures this, so a client must not be used after the
  // fixture is gone.
  ClientPtr build(const std::string& settings) {
    std::vector<ClientOption> options = {[this](Client& c) {
      c.Customizations->CustomFramers["count"] = [this](std::string_view body) -> base::Result<data::Frames> {
        framings_++;
        return data::Frames{data::NewFrame("counted", data::NewField<int64_t>("size", {}, {int64_t(body.size())}))};
      };
    }};
    return Build(FramingSpec(server_->URL()), settings, {}, options);
  }
  std::atomic<int> framings_{0};
};

// Five minutes is far longer than these tests run, so no cached answer expires midway. Clients
// built with "{}" have no cache and send a request for each query.
const char* kCached = R"({"services":{"svc":{"cache":{"ttl":"5m"}}}})";

TEST_F(FramedAnswersTest, AHitIsNotFramedAgainAndNeverCrossesDataSources) {
  // Both clients come from the same spec and settings, so nothing but the client itself tells
  // their caches apart.
  auto a = build(kCached), b = build(kCached);
  ASSERT_TRUE(a && b);
  auto first = RunQuery(*a, query("counted", "/c"));
  ASSERT_EQ(ErrorText(first), "");
  for (int i = 0; i < 4; ++i) {
    auto hit = RunQuery(*a, query("counted", "/c"));
    ASSERT_EQ(ErrorText(hit), "");
    EXPECT_EQ(withoutAge(hit), withoutAge(first));
    EXPECT_GE(ageOf(hit), 0);
  }
  // The first query costs one request and one framing and the four hits add none. The query on the
  // second client then raises both counts to 2.
  EXPECT_EQ(server_->Count("/c"), 1);
  EXPECT_EQ(framings_, 1);
  // Another data source has answers and frames of its own.
  ASSERT_EQ(ErrorText(RunQuery(*b, query("counted", "/c"))), "");
  EXPECT_EQ(server_->Count("/c"), 2);
  EXPECT_EQ(framings_, 2);
}

TEST_F(FramedAnswersTest, HitsGiveTheFramesANewFramingGives) {
  auto cached = build(kCached), fresh = build("{}");
  ASSERT_TRUE(cached && fresh);
  struct Case {
    std::string query;
    int64_t fromMs;
    bool aged = true;  // frames of an empty copy carry no metadata, so no age
  };
  // One cached answer, framed in turn by every definition and option, and
  // then again in the same order: each framing must keep to its own.
  const std::vector<Case> cases = {
      {query("headers", "/same"), 1000},
      {query("headers", "/same", R"(,"fieldsFilter":["Host"])"), 1000},
      {query("headers", "/same", R"(,"emptyFields":true)"), 1000, false},
      {query("paths", "/same"), 1000},
      {query("ranged", "/same"), 1000},
      {query("ranged", "/same"), 2000000},
  };
  // Round 0 frames the cached answer in each way for the first time; round 1 repeats the order,
  // when frames kept from one case could wrongly serve another.
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) {
      auto req = Request({{"A", c.query}});
      // The two ranged cases have the same query text and differ only here, 1000 against 2000000
      // ms. Frames kept without regard to the range would give the second one the wrong from
      // value.
      req.Queries[0].TimeRange.From = backend::Time(std::chrono::milliseconds(c.fromMs));
      req.Queries[0].TimeRange.To = backend::Time(std::chrono::milliseconds(c.fromMs + 60000));
      auto hit = cached->QueryData(HostContext(), req);
      // The uncached client gets the identical request, so its frames are the reference for the
      // cached ones.
      auto want = fresh->QueryData(HostContext(), req);
      ASSERT_TRUE(hit.ok() && want.ok());
      const auto& got = (*hit)->Responses["A"];
      ASSERT_EQ(ErrorText(got), "") << c.query;
      EXPECT_EQ(withoutAge(got), withoutAge((*want)->Responses["A"])) << c.query << " round " << round;
      // Only the very first query finds the cache empty; the other cases of round 0 already reuse
      // its answer and carry an age. Comparing addresses picks out that case, which works because
      // c is a reference into cases.
      if (c.aged && (round > 0 || &c != &cases.front())) {
        EXPECT_GE(ageOf(got), 0) << c.query;
      }
    }
  // The cached client asks once in all, the uncached one for each of 6 cases in 2 rounds: 1 + 2 *
  // 6 = 13.
  EXPECT_EQ(server_->Count("/same"), 1 + 2 * static_cast<int>(cases.size()));
}

TEST_F(FramedAnswersTest, HitsOwnTheirFramesAndAClockInTheSelectorIsReadEachTime) {
  auto c = build(kCached);
  ASSERT_TRUE(c);
  // Fills the cache, so that the next query is a hit and has an age to compare.
  ASSERT_EQ(ErrorText(RunQuery(*c, query("headers", "/own"))), "");
  auto one = RunQuery(*c, query("headers", "/own"));
  ASSERT_EQ(ErrorText(one), "");
  const double age = ageOf(one);
  // What the host adapter does to an answer's frames.
  one.Frames[0]->RefID = "A";
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto two = RunQuery(*c, query("headers", "/own"));
  EXPECT_EQ(two.Frames[0]->RefID, "");
  // The sleep of 30 ms is a lower bound for the growth in age, so a slow machine can't break the
  // check. The earlier response must keep its old age, which shows that hits share no metadata.
  EXPECT_GE(ageOf(two), age + 0.03);
  EXPECT_EQ(ageOf(one), age);

  auto at = [](const backend::DataResponse& r) { return Cell(r, "at"); };
  auto t1 = RunQuery(*c, query("clock", "/own"));
  // $millis() counts whole milliseconds, so without a pause both readings could be equal even when
  // the selector is evaluated anew.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto t2 = RunQuery(*c, query("clock", "/own"));
  EXPECT_NE(at(t1), at(t2));
  EXPECT_EQ(server_->Count("/own"), 1);
}

TEST(FramedCacheTest, KeepsToItsBoundAndToTheAnswerItWasMadeFrom) {
  FramedCache cache(64 * 1024);
  const auto t0 = FramedCache::Clock::now();
  const auto later = t0 + std::chrono::minutes(1);
  auto frames = [](size_t chars) {
    return data::Frames{data::NewFrame("f", data::NewField<std::string>("text", {}, {std::string(chars, 'x')}))};
  };
  // The texts alone add up to 200 * 2000 = 400,000 characters, about six times the bound of 65,536
  // bytes, so old entries must be evicted again and again. The bound is checked after each Put,
  // not just at the end.
  for (int i = 0; i < 200; ++i) {
    cache.Put("k" + std::to_string(i), t0, later, frames(2000), 10);
    ASSERT_LE(cache.Bytes(), cache.MaxBytes()) << i;
  }
  EXPECT_GT(cache.Entries(), 10u);
  EXPECT_FALSE(cache.Get("k0", t0, t0));  // the oldest went first
  // The second argument has to equal the time that was given to Put, and the third is the moment
  // of the lookup, which is held against the expiry time.
  auto hit = cache.Get("k199", t0, t0);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->bodyBytes, 10);
  EXPECT_EQ(Cell(backend::DataResponse(FramesForHit(*hit->frames)), "text"), std::string(2000, 'x'));
  // Frames of another answer under the same key, or past their time, are gone.
  EXPECT_FALSE(cache.Get("k198", t0 + std::chrono::nanoseconds(1), t0));
  // The lookup with a time one nanosecond off has removed the entry, so even the right time no
  // longer finds it. For k197, a lookup at exactly the expiry time already counts as too late.
  EXPECT_FALSE(cache.Get("k198", t0, t0));
  EXPECT_FALSE(cache.Get("k197", t0, later));
  const size_t entries = cache.Entries();
  // This text of 102,400 characters is larger than the whole bound. It must be turned away without
  // evicting others to make room, so the number of entries stays the same.
  cache.Put("huge", t0, later, frames(100 * 1024), 10);
  EXPECT_EQ(cache.Entries(), entries);
  EXPECT_FALSE(cache.Get("huge", t0, t0));
}

}  // namespace
}  // namespace pluginclient::testing
