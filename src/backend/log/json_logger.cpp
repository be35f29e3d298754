#include "backend/log/json_logger.h"

#include <unistd.h>

#include <ctime>
#include <map>
#include <mutex>

#include "json/write.h"

namespace backend::log {

struct Sink {
  std::mutex mu;
  int fd;
};

namespace {

const base::ContextKey<Args> kAttributesKey{"log.contextualAttributes"};

// Thrown while encoding a value that has no JSON form (NaN, infinities).
struct Unencodable {};

void appendString(std::string& out, std::string_view s) { json::AppendString(out, s); }

void appendNumber(std::string& out, double d) {
  if (json::AppendNumber(out, d)) throw Unencodable{};
}

void appendJSON(std::string& out, const json::Value& v) {
  // Structures are written with map semantics: keys ascending.
  json::WriteOptions opts;
  opts.sortKeys = true;
  if (json::AppendValue(out, v, opts)) throw Unencodable{};
}

std::string encodeValue(const Value& v) {
  std::string out;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          appendNumber(out, x);
        } else if constexpr (std::is_same_v<T, base::Error>) {
          if (x) {
            appendString(out, x.Message());
          } else {
            out += "null";
          }
        } else if constexpr (std::is_same_v<T, Value::Duration>) {
          out += std::to_string(x.count());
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

std::string timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(when.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  char tail[32];
  if (off == 0) {
    snprintf(tail, sizeof tail, ".%06ldZ", frac);
  } else {
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    snprintf(tail, sizeof tail, ".%06ld%c%02ld:%02ld", frac, sign, a / 3600, (a % 3600) / 60);
  }
  return std::string(buf, n) + tail;
}

void addPairs(std::map<std::string, std::string>& fields, const Args& args) {
  for (size_t i = 0; i + 1 < args.size(); i += 2) fields[args[i].keyText()] = encodeValue(args[i + 1]);
  if (args.size() % 2 == 1) fields["EXTRA_VALUE_AT_END"] = encodeValue(args.back());
}

std::string assemble(const std::map<std::string, std::string>& fields) {
  std::string line = "{";
  bool first = true;
  for (const auto& [k, v] : fields) {
    if (!first) line += ',';
    first = false;
    appendString(line, k);
    line += ':';
    line += v;
  }
  line += "}\n";
  return line;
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

std::string Value::keyText() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  try {
    return encodeValue(*this);
  } catch (const Unencodable&) {
    return "!BADKEY";
  }
}

std::string FormatLine(Level level, std::string_view msg, const Args& stored, const Args& args,
                       std::chrono::system_clock::time_point when) {
  std::map<std::string, std::string> fields;
  std::string ts = timestamp(when);
  try {
    addPairs(fields, stored);
    addPairs(fields, args);
  } catch (const Unencodable&) {
    fields.clear();
    std::string s;
    appendString(s, "logging contained values that don't serialize to json");
    fields["@warn"] = s;
  }
  std::string s;
  appendString(s, levelName(level));
  fields["@level"] = s;
  s.clear();
  appendString(s, msg);
  fields["@message"] = s;
  s.clear();
  appendString(s, ts);
  fields["@timestamp"] = s;
  return assemble(fields);
}

JSONLogger::JSONLogger(std::shared_ptr<Sink> sink, log::Level minLevel, Args stored)
    : sink_(std::move(sink)), min_(minLevel), stored_(std::move(stored)) {}

void JSONLogger::Log(log::Level level, std::string_view msg, const Args& args) const {
  if (level != log::Level::NoLevel && level < min_) return;
  std::string line = FormatLine(level, msg, stored_, args, std::chrono::system_clock::now());
  std::lock_guard<std::mutex> lock(sink_->mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(sink_->fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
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
  Args merged = stored_;
  merged.insert(merged.end(), args.begin(), args.end());
  return std::make_shared<JSONLogger>(sink_, min_, std::move(merged));
}

std::shared_ptr<Logger> JSONLogger::With(const Args& args) const { return WithJSON(args); }

std::shared_ptr<Logger> JSONLogger::FromContext(const base::Context& ctx) const {
  return WithJSON(ContextualAttributes(ctx));
}

std::shared_ptr<Logger> DefaultLogger() {
  static std::shared_ptr<JSONLogger> logger = std::make_shared<JSONLogger>(originalStderrSink(), log::Level::Debug);
  return logger;
}

std::shared_ptr<JSONLogger> FrameworkLogger() {
  static std::shared_ptr<JSONLogger> logger = std::make_shared<JSONLogger>(originalStderrSink(), log::Level::Trace);
  return logger;
}

base::Context WithContextualAttributes(const base::Context& ctx, const Args& pairs) {
  Args list;
  if (const Args* existing = ctx.Value(kAttributesKey)) list = *existing;
  list.insert(list.end(), pairs.begin(), pairs.end());
  return ctx.WithValue(kAttributesKey, std::move(list));
}

Args ContextualAttributes(const base::Context& ctx) {
  const Args* existing = ctx.Value(kAttributesKey);
  return existing ? *existing : Args{};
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
  std::lock_guard<std::mutex> lock(originalStderrSink()->mu);
  ssize_t w = ::write(2, line.data(), line.size());
  (void)w;
}

int SetSinkForTesting(int fd) {
  auto sink = originalStderrSink();
  std::lock_guard<std::mutex> lock(sink->mu);
  int old = sink->fd;
  sink->fd = fd;
  return old;
}

}  // namespace backend::log
