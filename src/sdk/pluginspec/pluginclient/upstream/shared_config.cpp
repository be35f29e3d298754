/*
 * Builds the configuration of the shared state from the environment. ParseRedisURL cuts the URL
 * from the outside in: scheme, query, user information, then host and port or socket path, and
 * last the database. SharedStateConfigFromEnvironment adds the prefix, timeouts, size bound and
 * TLS files. A bad URL turns the shared state off with a warning, while a bad timeout or size only
 * falls back to its default.
 */
#include "sdk/pluginspec/pluginclient/upstream/shared_config.h"

#include <cstdlib>

#include "backend/log/logger.h"
#include "sdk/pluginspec/pluginclient/upstream/duration.h"
#include "sdk/pluginspec/pluginclient/upstream/response_cache.h"

namespace pluginclient::upstream {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes, so "p%40ss" gives "p@ss". An escape cut short, as in "a%4", or one with
// other characters than hex digits makes the whole text invalid.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<int64_t> wholeNumber(std::string_view s, int64_t max) {
  // Eighteen digits always fit in int64_t, so the loop cannot overflow. Leading zeros count
  // towards the length.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

// The reasons passed in are fixed texts that never quote the URL, because the message is logged
// and the URL may hold a password.
base::Error bad(std::string_view why) { return base::Error::New("invalid PLUMA_REDIS_URL: " + std::string(why)); }

}  // namespace

base::Result<RedisAddress> ParseRedisURL(std::string_view url) {
  RedisAddress a;
  std::string_view rest;
  if (url.starts_with("redis://")) {
    rest = url.substr(8);
  } else if (url.starts_with("rediss://")) {
    a.kind = RedisAddress::Kind::Tls;
    rest = url.substr(9);
  } else if (url.starts_with("unix://")) {
    a.kind = RedisAddress::Kind::Unix;
    rest = url.substr(7);
  } else {
    return bad("the scheme must be redis://, rediss:// or unix://");
  }
  std::string_view query;
  // The query is cut off first, so an @ inside it is not taken for the end of the user
  // information. A ? in a password must therefore be written as %3F.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // user:password@ before the host (or before the path of a socket).
  if (size_t at = rest.rfind('@');
      at != std::string_view::npos && (a.kind != RedisAddress::Kind::Unix || at < rest.find('/'))) {
    // The last @ is the separator, so "app:p@ss@host" splits into "app:p@ss" and "host". In a
    // socket URL an @ after the first slash belongs to the path.
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // The first colon ends the user, and later ones belong to the password. Decoding comes after
    // the split, so an escaped colon (%3A) in the user does not separate.
    size_t colon = info.find(':');
    auto user = percentDecode(info.substr(0, colon));
    auto pass =
        colon == std::string_view::npos ? std::optional<std::string>("") : percentDecode(info.substr(colon + 1));
    if (!user || !pass) return bad("the user information has a broken percent escape");
    if (colon == std::string_view::npos) {
      // redis://secret@host: a lone value is the password.
      a.password = *user;
    } else {
      a.user = *user;
      a.password = *pass;
    }
  }
  std::string_view dbText;
  if (a.kind == RedisAddress::Kind::Unix) {
    if (!rest.starts_with("/") || rest.size() < 2) return bad("a unix:// URL needs an absolute socket path");
    a.path = std::string(rest);
  } else {
    std::string_view hostport = rest.substr(0, rest.find('/'));
    if (size_t slash = rest.find('/'); slash != std::string_view::npos) dbText = rest.substr(slash + 1);
    std::string_view portText;
    if (hostport.starts_with("[")) {
      size_t close = hostport.find(']');
      if (close == std::string_view::npos) return bad("unclosed [ in the host");
      // The host is kept without its brackets: "[::1]:6380" gives host ::1 and port text 6380.
      // Code that writes an address puts them back.
      a.host = std::string(hostport.substr(1, close - 1));
      std::string_view after = hostport.substr(close + 1);
      if (!after.empty()) {
        if (!after.starts_with(":")) return bad("junk after the host");
        portText = after.substr(1);
      }
    } else {
      size_t colon = hostport.rfind(':');
      a.host = std::string(hostport.substr(0, colon));
      if (colon != std::string_view::npos) portText = hostport.substr(colon + 1);
    }
    if (a.host.empty()) return bad("the host is missing");
    // Without a port the default stays. The second test catches "host:", where the port text is
    // empty but a port was announced, and has it refused.
    if (!portText.empty() || hostport.ends_with(":")) {
      auto port = wholeNumber(portText, 65535);
      if (!port || *port == 0) return bad("the port must be a number from 1 to 65535");
      a.port = static_cast<uint16_t>(*port);
    }
  }
  // ?db=N (any scheme); the path form /N wins for TCP.
  for (std::string_view q = query; !q.empty();) {
    // Takes one item per round and ignores names other than db. The first db wins, since dbText is
    // no longer empty after it, and a number in the path has already filled it in the same way.
    std::string_view item = q.substr(0, q.find('&'));
    q = item.size() < q.size() ? q.substr(item.size() + 1) : std::string_view();
    if (item.starts_with("db=") && dbText.empty()) dbText = item.substr(3);
  }
  if (!dbText.empty()) {
    auto db = wholeNumber(dbText, 1 << 30);
    if (!db) return bad("the database must be a whole number");
    a.db = *db;
  }
  return a;
}

std::string RedactRedisURL(const RedisAddress& a) {
  std::string out = a.kind == RedisAddress::Kind::Tcp   ? "redis://"
                    : a.kind == RedisAddress::Kind::Tls ? "rediss://"
                                                        : "unix://";
  if (!a.user.empty() || !a.password.empty()) out += a.user + (a.password.empty() ? "@" : ":xxxxx@");
  if (a.kind == RedisAddress::Kind::Unix) return out + a.path + (a.db ? "?db=" + std::to_string(a.db) : "");
  out += a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
  return out + ":" + std::to_string(a.port) + "/" + std::to_string(a.db);
}

std::optional<SharedStateConfig> SharedStateConfigFromEnvironment() {
  const char* url = std::getenv("PLUMA_REDIS_URL");
  if (!url || !*url) return std::nullopt;
  auto logger = backend::log::DefaultLogger();
  auto address = ParseRedisURL(url);
  if (!address.ok()) {
    logger->Warn("shared upstream state is off: " + address.error().Message());
    return std::nullopt;
  }
  SharedStateConfig c;
  c.address = std::move(address).value();
  // Unlike the settings below, a prefix that is set but empty counts and replaces the default.
  if (const char* p = std::getenv("PLUMA_REDIS_PREFIX")) c.prefix = p;
  auto timeout = [&](const char* name, std::chrono::milliseconds& into) {
    const char* v = std::getenv(name);
    if (!v || !*v) return;
    auto d = ParseDuration(v);
    // Zero is refused along with negative values, since a deadline of now would leave no time to
    // connect or to run a command.
    if (d.ok() && d->count() > 0) into = *d;
    else
      logger->Warn(std::string("invalid ") + name + ", using the default",
                   {"value", std::string(v), "default", FormatDuration(into)});
  };
  timeout("PLUMA_REDIS_CONNECT_TIMEOUT", c.connectTimeout);
  timeout("PLUMA_REDIS_COMMAND_TIMEOUT", c.commandTimeout);
  if (const char* v = std::getenv("PLUMA_REDIS_MAX_ANSWER_BYTES"); v && *v) {
    if (auto n = ParseByteCount(v)) c.maxAnswerBytes = *n;
    else
      logger->Warn("invalid PLUMA_REDIS_MAX_ANSWER_BYTES, using the default",
                   {"value", std::string(v), "default", c.maxAnswerBytes});
  }
  // An unset variable becomes an empty string, which NewRedisTLSContext takes as not given. The
  // files are not opened here, so a wrong path shows up only when the context is built.
  auto file = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  c.caFile = file("PLUMA_REDIS_CA_FILE");
  c.certFile = file("PLUMA_REDIS_CERT_FILE");
  c.keyFile = file("PLUMA_REDIS_KEY_FILE");
  return c;
}

}  // namespace pluginclient::upstream
