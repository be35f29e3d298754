/*
 * Checks the JSON log lines against expected text in two ways. FormatLine is called directly with
 * a fixed time, which pins field order, escaping and timestamp layout without any output. The
 * Logger tests instead point the process-wide sink at a pipe, log through derived and contextual
 * loggers, put the old sink back and close the write end. That order matters: the read loops stop
 * at end of file, which a pipe reports once its write end is closed.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "backend/log/json_logger.h"

namespace {

using backend::log::Args;
using backend::log::FormatLine;
using backend::log::Level;

const auto kWhen = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456));

// Replaces the timestamp's value with T, so that lines written at different moments compare equal.
// A line without the key comes back unchanged.
std::string stripTimestamp(std::string line) {
  const std::string key = R"("@timestamp":")";
  auto start = line.find(key);
  if (start == std::string::npos) return line;
  start += key.size();
  auto end = line.find('"', start);
  return line.replace(start, end - start, "T");
}

TEST(LogLine, FormatRules) {
  struct Case {
    Level level;
    std::string msg;
    Args stored, args;
    std::string want;
  };
  // The rows fix these rules: pairs are sorted by key, a call's pair replaces a stored one of the
  // same key (k gives new, not old), and a value left without a partner goes under
  // EXTRA_VALUE_AT_END. A duration is written in nanoseconds, so 2 ms gives 2000000. With a NaN
  // value the pair x is missing and an @warn field stands in its place.
  const Case cases[] = {
      {Level::Info, "hello", {}, {"a", 1, "b"},
       R"({"@level":"info","@message":"hello","@timestamp":"T","EXTRA_VALUE_AT_END":"b","a":1})" "\n"},
      {Level::Debug, "<tag> & co", {"k", "old"}, {"k", "new", "err", base::Error::New("bad <x>")},
       R"({"@level":"debug","@message":"\u003ctag\u003e \u0026 co","@timestamp":"T","err":"bad \u003cx\u003e","k":"new"})" "\n"},
      {Level::Error, "m", {}, {"d", std::chrono::milliseconds(2), "f", 0.5, "t", true, "bad", std::string("\xff")},
       R"({"@level":"error","@message":"m","@timestamp":"T","bad":"\ufffd","d":2000000,"f":0.5,"t":true})" "\n"},
      {Level::Warn, "nan", {}, {"x", NAN},
       R"({"@level":"warn","@message":"nan","@timestamp":"T","@warn":"logging contained values that don't serialize to json"})" "\n"},
      {Level::NoLevel, "odd", {}, {"j", json::Value(json::Object{{"z", 1}, {"a", json::Array{1e21, 1e-7}}})},
       R"({"@level":"all","@message":"odd","@timestamp":"T","j":{"a":[1e+21,1e-7],"z":1}})" "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripTimestamp(FormatLine(c.level, c.msg, c.stored, c.args, kWhen)), c.want);
}

// A logger's stored pairs are encoded once when it is made (and a derived
// logger's on top of its parent's): its lines are those the pairs would give
// as one list, whichever way they were split across loggers.
TEST(Logger, StoredPairsWriteAsTheListWould) {
  struct Case {
    Args parent, child, args;
  };
  // Each parent list has an even length, so putting the child's list behind it does not shift
  // which child values are keys. The second child has five values: 7 stands where a key goes and
  // the last value has no partner.
  const Case cases[] = {
      {{"b", 2, "a", "x"}, {"a", "later wins", "c", true}, {"c", "call wins", "z", 0.25}},
      {{"k", "<&>"}, {"k", "v", 7, "number key", "odd"}, {"e", base::Error::New("bad <x>")}},
      {{"j", json::Value(json::Object{{"z", 1}, {"a", json::Array{1, 2}}})}, {}, {"list", std::vector<std::string>{"p", "q"}}},
      {{"bad", NAN}, {"fine", 1}, {"m", 1}},
      {{}, {"bad", INFINITY}, {"m", 1}},
  };
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int old = backend::log::SetSinkForTesting(fds[1]);
  auto base = backend::log::DefaultLogger();
  std::vector<std::string> want;
  for (const auto& c : cases) {
    Args stored = c.parent;
    stored.insert(stored.end(), c.child.begin(), c.child.end());
    want.push_back(stripTimestamp(FormatLine(Level::Info, "m", stored, c.args, kWhen)));
    // Two lines per case, first through two derived loggers, then through one; the comparison
    // below relies on this order for its indices 2i and 2i + 1.
    base->With(c.parent)->With(c.child)->Info("m", c.args);
    base->With(stored)->Info("m", c.args);
  }
  backend::log::SetSinkForTesting(old);
  close(fds[1]);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  std::vector<std::string> got;
  for (size_t pos = 0, end; (end = all.find('\n', pos)) != std::string::npos; pos = end + 1)
    got.push_back(stripTimestamp(all.substr(pos, end + 1 - pos)));
  ASSERT_EQ(got.size(), 2 * want.size()) << all;
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[2 * i], want[i]) << "two levels, case " << i;
    EXPECT_EQ(got[2 * i + 1], want[i]) << "one level, case " << i;
  }
}

TEST(LogLine, TimestampFormat) {
  setenv("TZ", "UTC", 1);
  tzset();
  std::string utc = FormatLine(Level::Info, "x", {}, {}, kWhen);
  EXPECT_NE(utc.find(R"("@timestamp":"2023-11-14T22:13:20.123456Z")"), std::string::npos) << utc;
  // POSIX counts hours west of Greenwich as positive, so CET-1 is one hour ahead of UTC: 22:13:20Z
  // is printed as 23:13:20+01:00.
  setenv("TZ", "CET-1", 1);
  tzset();
  std::string cet = FormatLine(Level::Info, "x", {}, {}, kWhen);
  EXPECT_NE(cet.find(R"("@timestamp":"2023-11-14T23:13:20.123456+01:00")"), std::string::npos) << cet;
  unsetenv("TZ");
  tzset();
}

TEST(Logger, DerivedLoggersShareOneSinkWithoutInterleaving) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int old = backend::log::SetSinkForTesting(fds[1]);
  std::string all;
  // The pipe is drained while the loggers write: 200 lines of more than 3 * PIPE_BUF bytes would
  // fill it and block the writers. The string belongs to this thread until it is joined.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  });
  auto base = backend::log::DefaultLogger();
  auto ctx = backend::log::WithContextualAttributes(base::Context::Background(), {"dsUid", "u1"});
  // Short lines and lines longer than a pipe writes atomically, at once.
  const std::string longValue(3 * PIPE_BUF, 'v');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      // Odd threads log through the context, even ones through stored pairs; threads 0 to 3 write
      // short lines and 4 to 7 long ones, so both kinds of logger write both lengths.
      auto l = t % 2 ? base->FromContext(ctx) : base->With({"worker", t});
      for (int i = 0; i < 50; i++) {
        if (t < 4) l->Info("line", {"i", i});
        else l->Info("long", {"payload", longValue});
      }
    });
  for (auto& t : threads) t.join();
  backend::log::FrameworkLogger()->Trace("trace line");
  base->FromContext(ctx)->Debug("ctx");
  backend::log::SetSinkForTesting(old);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  size_t lines = 0, longLines = 0, pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(all.data() + pos, end - pos);
    ASSERT_TRUE(line.front() == '{' && line.back() == '}') << line.substr(0, 80);
    if (line.find(R"("@message":"long")") != std::string_view::npos) {
      EXPECT_NE(line.find(R"("payload":")" + longValue + "\""), std::string_view::npos);
      longLines++;
    }
    lines++;
    pos = end + 1;
  }
  // 8 threads times 50 lines, plus the trace line and the ctx line, make 402; the four long-line
  // threads give 4 * 50 = 200.
  EXPECT_EQ(lines, 402u);
  EXPECT_EQ(longLines, 200u);
  EXPECT_NE(all.find(R"({"@level":"trace","@message":"trace line")"), std::string::npos);
  auto ctxLine = all.find(R"("@message":"ctx")");
  ASSERT_NE(ctxLine, std::string::npos);
  // The search is limited to the rest of the ctx line, since the odd threads' lines hold the same
  // dsUid pair.
  EXPECT_NE(all.substr(ctxLine, all.find('\n', ctxLine) - ctxLine).find(R"("dsUid":"u1")"), std::string::npos);
  // Both loggers report Debug, yet the trace line above is expected in the output.
  EXPECT_EQ(base->Level(), Level::Debug);
  EXPECT_EQ(backend::log::FrameworkLogger()->Level(), Level::Debug);
}

// A request's context is asked for its logger many times and by different
// loggers: each line carries the asking logger's pairs and the context's,
// whichever logger asked before.
TEST(Logger, FromContextKeepsTheAskingLoggersPairs) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int old = backend::log::SetSinkForTesting(fds[1]);
  auto base = backend::log::DefaultLogger();
  auto worker = base->With({"worker", 7});
  auto ctx = backend::log::WithContextualAttributes(base::Context::Background(), {"dsUid", "u1"});
  auto inner = backend::log::WithContextualAttributes(ctx, {"refId", "A"});
  base->FromContext(ctx)->Info("plain");
  worker->FromContext(ctx)->Info("worker");
  base->FromContext(ctx)->Info("plain again");
  base->FromContext(inner)->Info("inner");
  worker->FromContext(inner)->Info("inner worker");
  backend::log::SetSinkForTesting(old);
  close(fds[1]);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // Finds a whole line by its message. The closing quote is part of the search, so inner does not
  // match inner worker. With no newline before the match the line is the first and starts at 0; an
  // unknown message gives an empty string.
  auto lineOf = [&](const std::string& msg) {
    auto at = all.find("\"@message\":\"" + msg + "\"");
    if (at == std::string::npos) return std::string();
    auto begin = all.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return all.substr(begin, all.find('\n', at) - begin);
  };
  struct Case {
    std::string msg;
    bool worker, inner;
  };
  for (const Case& c : {Case{"plain", false, false}, Case{"worker", true, false}, Case{"plain again", false, false},
                        Case{"inner", false, true}, Case{"inner worker", true, true}}) {
    std::string line = lineOf(c.msg);
    ASSERT_FALSE(line.empty()) << c.msg << " in " << all;
    EXPECT_NE(line.find(R"("dsUid":"u1")"), std::string::npos) << line;
    EXPECT_EQ(line.find(R"("worker":7)") != std::string::npos, c.worker) << line;
    EXPECT_EQ(line.find(R"("refId":"A")") != std::string::npos, c.inner) << line;
  }
}

}  // namespace
