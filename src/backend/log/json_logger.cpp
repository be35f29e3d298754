#include "backend/log/json_logger.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/strings.h"
#include "json/write.h"

namespace backend::log {

// Lines up to the pipe atomicity size go out in one write each, under a
// shared lock: the kernel keeps such writes whole, so concurrent callers
// never wait for each other. A longer line could be split and interleaved
// by the kernel, so it is written under the exclusive lock.
struct Sink {
  std::shared_mutex mu;
  int fd;
};

namespace {

// The contextual attributes a context carries, and the logger last derived
// from them: a request asks FromContext for its logger several times, mostly
// of the same logger, and the derived logger (its attributes copied and
// encoded) is made once for all of them.
struct contextAttributes {
  // Held inline (the context entry is immutable, the cache is not): moving
  // the attributes into the context gives a fresh, empty cache.
  struct derived {
    derived() = default;
    derived(derived&&) noexcept {}
    std::mutex mu;
    uint64_t from = 0;  // the id of the logger it was derived from
    std::shared_ptr<JSONLogger> logger;
  };
  Args list;
  mutable derived cache;
};

const base::ContextKey<contextAttributes> kAttributesKey{"log.contextualAttributes"};

uint64_t nextLoggerID() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Thrown while encoding a value that has no JSON form (NaN, infinities).
struct Unencodable {};

// Plain ASCII without quotes, backslashes, control characters or <>& is
// copied as it is; anything else takes the writer's escaping.
void appendString(std::string& out, std::string_view s) {
  if (json::PlainPrefix(s) != s.size()) {
    json::AppendString(out, s);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

void appendNumber(std::string& out, double d) {
  if (json::AppendNumber(out, d)) throw Unencodable{};
}

void appendJSON(std::string& out, const json::Value& v) {
  // Structures are written with map semantics: keys ascending.
  json::WriteOptions opts;
  opts.sortKeys = true;
  if (json::AppendValue(out, v, opts)) throw Unencodable{};
}

// Appends the JSON form of v to out; throws Unencodable.
void appendValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
          appendString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          char buf[24];
          auto r = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, r.ptr);
        } else if constexpr (std::is_same_v<T, double>) {
          appendNumber(out, x);
        } else if constexpr (std::is_same_v<T, base::Error>) {
          if (x) {
            appendString(out, x.Message());
          } else {
            out += "null";
          }
        } else if constexpr (std::is_same_v<T, Value::Duration>) {
          char buf[24];
          auto r = std::to_chars(buf, buf + sizeof buf, x.count());
          out.append(buf, r.ptr);
        } else if constexpr (std::is_same_v<T, json::Value>) {
          appendJSON(out, x);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          out += '[';
          for (size_t i = 0; i < x.size(); i++) {
            if (i) out += ',';
            appendString(out, x[i]);
          }
          out += ']';
        }
      },
      v.storage());
}

std::string encodeValue(const Value& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    default: return "all";
  }
}

// Appends the local time of when: date, time, six fraction digits and the
// zone offset ("Z" when zero). The calendar part is computed once per second
// and thread (localtime_r and strftime dominate a line otherwise), and again
// when tzset installed another zone.
void appendTimestamp(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(when.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  struct cachedSecond {
    bool valid = false;
    time_t secs = 0;
    const char* zoneNames[2] = {nullptr, nullptr};
    long zoneSeconds = 0;
    char calendar[64];
    size_t calendarLen = 0;
    char zone[8];
    size_t zoneLen = 0;
  };
  thread_local cachedSecond c;
  if (!c.valid || c.secs != secs || c.zoneNames[0] != tzname[0] || c.zoneNames[1] != tzname[1] ||
      c.zoneSeconds != timezone) {
    struct tm tm;
    localtime_r(&secs, &tm);
    c.calendarLen = strftime(c.calendar, sizeof c.calendar, "%Y-%m-%dT%H:%M:%S", &tm);
    long off = tm.tm_gmtoff;
    if (off == 0) {
      c.zone[0] = 'Z';
      c.zoneLen = 1;
    } else {
      long a = off < 0 ? -off : off;
      c.zoneLen = static_cast<size_t>(snprintf(c.zone, sizeof c.zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60));
    }
    c.secs = secs;
    c.zoneNames[0] = tzname[0];
    c.zoneNames[1] = tzname[1];
    c.zoneSeconds = timezone;
    c.valid = true;
  }
  out.append(c.calendar, c.calendarLen);
  char digits[7];
  digits[0] = '.';
  for (int i = 6; i >= 1; i--) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  out.append(digits, 7);
  out.append(c.zone, c.zoneLen);
}


// One member of a line: its key and where its encoded value sits in the
// value buffer.
struct field {
  std::string_view key;
  size_t begin, end;
  std::string_view encodedKey = {};  // the key's `"key":` when written beforehand
};

// The line's members before sorting. Keys point into the argument lists, the
// logger's encoded attributes or owned (keys that are not strings); values
// are encoded into one buffer. Reused by each thread's lines, so a line
// allocates nothing once the buffers have grown.
struct lineFields {
  std::vector<field> fields;
  std::string values;
  std::vector<std::unique_ptr<std::string>> owned;
  size_t ownedUsed = 0;
  // Where the stored pairs and the call's pairs end in fields.
  size_t storedEnd = 0, argsEnd = 0;
  bool storedSorted = false;
  std::vector<field> scratch, merged;  // for the sort

  void clear() {
    fields.clear();
    values.clear();
    ownedUsed = 0;
    storedEnd = argsEnd = 0;
    storedSorted = false;
  }
  void add(std::string_view key, const Value& v) {
    size_t begin = values.size();
    appendValue(values, v);
    fields.push_back({key, begin, values.size()});
  }
  void addEncoded(std::string_view key, std::string_view encoded) {
    size_t begin = values.size();
    values += encoded;
    fields.push_back({key, begin, values.size()});
  }
  std::string_view keyOf(const Value& k) {
    if (auto* s = std::get_if<std::string>(&k.storage())) return *s;
    if (auto* s = std::get_if<std::string_view>(&k.storage())) return *s;
    if (ownedUsed == owned.size()) owned.push_back(std::make_unique<std::string>());
    *owned[ownedUsed] = k.keyText();
    return *owned[ownedUsed++];
  }
  void addPairs(const Args& args) {
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
      size_t begin = values.size();
      appendValue(values, args[i + 1]);
      fields.push_back({keyOf(args[i]), begin, values.size()});
    }
    if (args.size() % 2 == 1) add("EXTRA_VALUE_AT_END", args.back());
  }
};

// Sorts f[from, to) by key, stably: insertion sort, as runs are short.
void sortRun(std::vector<field>& f, size_t from, size_t to) {
  for (size_t i = from + 1; i < to; i++) {
    field x = f[i];
    size_t j = i;
    while (j > from && x.key < f[j - 1].key) {
      f[j] = f[j - 1];
      j--;
    }
    f[j] = x;
  }
}

// Members sorted by key; of equal keys the one added last wins, as map
// assignment would have it. The members come in runs (stored pairs, the
// call's pairs, the fixed members), each sorted on its own and then merged
// stably. Appends the line to out.
void assemble(lineFields& lf, std::string& line) {
  if (!lf.storedSorted) sortRun(lf.fields, 0, lf.storedEnd);
  sortRun(lf.fields, lf.storedEnd, lf.argsEnd);
  sortRun(lf.fields, lf.argsEnd, lf.fields.size());
  auto& f = lf.merged;
  auto less = [](const field& a, const field& b) { return a.key < b.key; };
  auto begin = lf.fields.begin();
  lf.scratch.clear();
  std::merge(begin, begin + static_cast<ptrdiff_t>(lf.storedEnd), begin + static_cast<ptrdiff_t>(lf.storedEnd),
             begin + static_cast<ptrdiff_t>(lf.argsEnd), std::back_inserter(lf.scratch), less);
  f.clear();
  std::merge(lf.scratch.begin(), lf.scratch.end(), begin + static_cast<ptrdiff_t>(lf.argsEnd), lf.fields.end(),
             std::back_inserter(f), less);
  line.reserve(line.size() + lf.values.size() + f.size() * 24 + 4);
  line += '{';
  bool first = true;
  for (size_t i = 0; i < f.size(); i++) {
    if (i + 1 < f.size() && f[i + 1].key == f[i].key) continue;  // a later value wins
    if (!first) line += ',';
    first = false;
    if (f[i].encodedKey.empty()) {
      appendString(line, f[i].key);
      line += ':';
    } else {
      line += f[i].encodedKey;
    }
    line.append(lf.values, f[i].begin, f[i].end - f[i].begin);
  }
  line += "}\n";
}

std::shared_ptr<Sink> originalStderrSink() {
  // The sink is a duplicate of the process's first standard error, taken
  // before the framework replaces descriptor 2 with a pipe.
  static std::shared_ptr<Sink> sink = [] {
    auto s = std::make_shared<Sink>();
    int fd = dup(2);
    s->fd = fd >= 0 ? fd : 2;
    return s;
  }();
  return sink;
}

// Runs before main so that the descriptor is captured while it is still the
// host's standard error.
[[maybe_unused]] const bool kSinkCaptured = (originalStderrSink(), true);

}  // namespace

Value Value::Owned() const {
  if (auto* s = std::get_if<std::string_view>(&v_)) return Value(std::string(*s));
  return *this;
}

std::string Value::keyText() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (auto* s = std::get_if<std::string_view>(&v_)) return std::string(*s);
  try {
    return encodeValue(*this);
  } catch (const Unencodable&) {
    return "!BADKEY";
  }
}

namespace {

void addStored(lineFields& lf, const EncodedArgs& enc) {
  size_t base = lf.values.size();
  std::string_view text = enc.text;
  for (const auto& m : enc.members) {
    lf.values.append(text.substr(m.valueBegin, m.valueLen));
    lf.fields.push_back({text.substr(m.keyBegin, m.keyLen), base, base + m.valueLen,
                         text.substr(m.encodedKeyBegin, m.encodedKeyLen)});
    base += m.valueLen;
  }
}

// The stored pairs of a logger derived from parent (nullptr: a root) with
// pairs appended, encoded: the parent's members stay encoded, the new
// pairs are encoded and merged in by key (stably, so that of equal keys the
// later still wins, and only that one is kept).
EncodedArgs encodeStored(const EncodedArgs* parent, const Args& pairs) {
  EncodedArgs enc;
  if (parent && parent->unencodable) {
    enc.unencodable = true;
    return enc;
  }
  thread_local lineFields lf;
  lf.clear();
  try {
    if (parent) addStored(lf, *parent);
    lf.storedEnd = lf.fields.size();
    lf.addPairs(pairs);
  } catch (const Unencodable&) {
    enc.unencodable = true;
    return enc;
  }
  std::stable_sort(lf.fields.begin() + static_cast<ptrdiff_t>(lf.storedEnd), lf.fields.end(),
                   [](const field& a, const field& b) { return a.key < b.key; });
  lf.merged.clear();
  std::merge(lf.fields.begin(), lf.fields.begin() + static_cast<ptrdiff_t>(lf.storedEnd),
             lf.fields.begin() + static_cast<ptrdiff_t>(lf.storedEnd), lf.fields.end(), std::back_inserter(lf.merged),
             [](const field& a, const field& b) { return a.key < b.key; });
  size_t size = 0, kept = 0;
  for (size_t i = 0; i < lf.merged.size(); i++) {
    if (i + 1 < lf.merged.size() && lf.merged[i + 1].key == lf.merged[i].key) continue;
    size += 2 * lf.merged[i].key.size() + 8 + (lf.merged[i].end - lf.merged[i].begin);
    kept++;
  }
  enc.text.reserve(size);
  enc.members.reserve(kept);
  for (size_t i = 0; i < lf.merged.size(); i++) {
    const field& f = lf.merged[i];
    if (i + 1 < lf.merged.size() && lf.merged[i + 1].key == f.key) continue;
    EncodedArgs::member m{};
    m.keyBegin = static_cast<uint32_t>(enc.text.size());
    m.keyLen = static_cast<uint32_t>(f.key.size());
    enc.text += f.key;
    m.encodedKeyBegin = static_cast<uint32_t>(enc.text.size());
    appendString(enc.text, f.key);
    enc.text += ':';
    m.encodedKeyLen = static_cast<uint32_t>(enc.text.size() - m.encodedKeyBegin);
    m.valueBegin = static_cast<uint32_t>(enc.text.size());
    enc.text.append(lf.values, f.begin, f.end - f.begin);
    m.valueLen = static_cast<uint32_t>(enc.text.size() - m.valueBegin);
    enc.members.push_back(m);
  }
  if (lf.values.capacity() > 64 * 1024) lf = lineFields{};
  return enc;
}


// Appends one line to out; stored is encoded (enc) or still a list.
void formatLine(std::string& out, lineFields& lf, Level level, std::string_view msg, const EncodedArgs* enc,
                const Args& stored, const Args& args, std::chrono::system_clock::time_point when) {
  lf.clear();
  try {
    if (enc) {
      if (enc->unencodable) throw Unencodable{};
      addStored(lf, *enc);
      lf.storedSorted = true;
    } else {
      lf.addPairs(stored);
    }
    lf.storedEnd = lf.fields.size();
    lf.addPairs(args);
    lf.argsEnd = lf.fields.size();
  } catch (const Unencodable&) {
    lf.clear();
    std::string s;
    appendString(s, "logging contained values that don't serialize to json");
    lf.addEncoded("@warn", s);
    lf.storedEnd = lf.argsEnd = lf.fields.size();
  }
  size_t begin = lf.values.size();
  lf.values += '"';
  lf.values += levelName(level);
  lf.values += '"';
  lf.fields.push_back({"@level", begin, lf.values.size(), "\"@level\":"});
  begin = lf.values.size();
  appendString(lf.values, msg);
  lf.fields.push_back({"@message", begin, lf.values.size(), "\"@message\":"});
  begin = lf.values.size();
  lf.values += '"';
  appendTimestamp(lf.values, when);
  lf.values += '"';
  lf.fields.push_back({"@timestamp", begin, lf.values.size(), "\"@timestamp\":"});
  assemble(lf, out);
}

// Each thread's line buffers; one that grew past this is given back.
constexpr size_t kKeptLineBuffer = 64 * 1024;

struct threadLine {
  lineFields fields;
  std::string line;
};

}  // namespace

std::string FormatLine(Level level, std::string_view msg, const Args& stored, const Args& args,
                       std::chrono::system_clock::time_point when) {
  thread_local lineFields lf;
  std::string line;
  formatLine(line, lf, level, msg, nullptr, stored, args, when);
  return line;
}

JSONLogger::JSONLogger(std::shared_ptr<Sink> sink, log::Level minLevel, const Args& stored)
    : JSONLogger(std::move(sink), minLevel, encodeStored(nullptr, stored)) {}

JSONLogger::JSONLogger(std::shared_ptr<Sink> sink, log::Level minLevel, EncodedArgs encoded)
    : sink_(std::move(sink)), min_(minLevel), encoded_(std::move(encoded)), id_(nextLoggerID()) {}

void JSONLogger::Log(log::Level level, std::string_view msg, const Args& args) const {
  if (level != log::Level::NoLevel && level < min_) return;
  thread_local threadLine tl;
  std::string& line = tl.line;
  line.clear();
  formatLine(line, tl.fields, level, msg, &encoded_, {}, args, std::chrono::system_clock::now());
  {
    std::shared_lock<std::shared_mutex> shared(sink_->mu, std::defer_lock);
    std::unique_lock<std::shared_mutex> exclusive(sink_->mu, std::defer_lock);
    if (line.size() <= PIPE_BUF)
      shared.lock();
    else
      exclusive.lock();
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(sink_->fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  if (line.capacity() > kKeptLineBuffer || tl.fields.values.capacity() > kKeptLineBuffer) tl = threadLine{};
}

void JSONLogger::Trace(std::string_view msg, const Args& args) const { Log(log::Level::Trace, msg, args); }
void JSONLogger::Debug(std::string_view msg, const Args& args) const { Log(log::Level::Debug, msg, args); }
void JSONLogger::Info(std::string_view msg, const Args& args) const { Log(log::Level::Info, msg, args); }
void JSONLogger::Warn(std::string_view msg, const Args& args) const { Log(log::Level::Warn, msg, args); }
void JSONLogger::Error(std::string_view msg, const Args& args) const { Log(log::Level::Error, msg, args); }

log::Level JSONLogger::Level() const {
  // Asked in the order debug, trace, info, warn, error.
  for (auto l : {log::Level::Debug, log::Level::Trace, log::Level::Info, log::Level::Warn, log::Level::Error})
    if (l >= min_) return l;
  return log::Level::NoLevel;
}

std::shared_ptr<JSONLogger> JSONLogger::WithJSON(const Args& args) const {
  return std::make_shared<JSONLogger>(sink_, min_, encodeStored(&encoded_, args));
}

std::shared_ptr<Logger> JSONLogger::With(const Args& args) const { return WithJSON(args); }

std::shared_ptr<Logger> JSONLogger::FromContext(const base::Context& ctx) const {
  const contextAttributes* attrs = ctx.Value(kAttributesKey);
  if (!attrs) return WithJSON({});
  auto& c = attrs->cache;
  std::lock_guard<std::mutex> lock(c.mu);
  if (!c.logger || c.from != id_) {
    c.logger = WithJSON(attrs->list);
    c.from = id_;
  }
  return c.logger;
}

log::Level LevelFromEnvironment(const char* value, std::string* warning) {
  if (!value) return log::Level::Debug;
  std::string v = base::ToLowerASCII(value);
  if (v == "trace") return log::Level::Trace;
  if (v == "debug") return log::Level::Debug;
  if (v == "info") return log::Level::Info;
  if (v == "warn" || v == "warning") return log::Level::Warn;
  if (v == "error") return log::Level::Error;
  *warning = "PLUMA_LOG_LEVEL \"" + std::string(value) +
             "\" is not one of trace, debug, info, warn, error; logging at debug";
  return log::Level::Debug;
}

namespace {

// PLUMA_LOG_LEVEL, read once; a bad value is reported once, by the first
// logger created.
std::optional<log::Level> operatorLevel(const std::shared_ptr<JSONLogger>& reporter) {
  static const std::pair<std::optional<log::Level>, std::string> chosen = [] {
    const char* value = std::getenv("PLUMA_LOG_LEVEL");
    std::string warning;
    log::Level level = LevelFromEnvironment(value, &warning);
    return std::pair{value && warning.empty() ? std::optional<log::Level>(level) : std::nullopt, warning};
  }();
  static std::once_flag reported;
  if (!chosen.second.empty()) std::call_once(reported, [&] { reporter->Warn(chosen.second); });
  return chosen.first;
}

std::shared_ptr<JSONLogger> newLogger(log::Level byDefault) {
  auto warner = std::make_shared<JSONLogger>(originalStderrSink(), log::Level::Warn);
  return std::make_shared<JSONLogger>(originalStderrSink(), operatorLevel(warner).value_or(byDefault));
}

}  // namespace

std::shared_ptr<Logger> DefaultLogger() {
  static std::shared_ptr<JSONLogger> logger = newLogger(log::Level::Debug);
  return logger;
}

// Unset, the framework logs everything (trace); an operator's
// PLUMA_LOG_LEVEL applies to it too.
std::shared_ptr<JSONLogger> FrameworkLogger() {
  static std::shared_ptr<JSONLogger> logger = newLogger(log::Level::Trace);
  return logger;
}

base::Context WithContextualAttributes(const base::Context& ctx, const Args& pairs) {
  contextAttributes attrs;
  const contextAttributes* existing = ctx.Value(kAttributesKey);
  attrs.list.reserve((existing ? existing->list.size() : 0) + pairs.size());
  if (existing) attrs.list = existing->list;
  // Kept for the rest of the request: the pairs' text is copied.
  for (const Value& v : pairs) attrs.list.push_back(v.Owned());
  return ctx.WithValue(kAttributesKey, std::move(attrs));
}

Args ContextualAttributes(const base::Context& ctx) {
  const contextAttributes* existing = ctx.Value(kAttributesKey);
  return existing ? existing->list : Args{};
}

const base::Error& ErrReported() {
  static const base::Error e = base::Error::Sentinel("already reported");
  return e;
}

void PlainStderr(std::string_view text) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(buf, n);
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::unique_lock<std::shared_mutex> lock(originalStderrSink()->mu);
  ssize_t w = ::write(2, line.data(), line.size());
  (void)w;
}

int SetSinkForTesting(int fd) {
  auto sink = originalStderrSink();
  std::unique_lock<std::shared_mutex> lock(sink->mu);
  int old = sink->fd;
  sink->fd = fd;
  return old;
}

}  // namespace backend::log
