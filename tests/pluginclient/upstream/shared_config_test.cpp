/*
 * Covers two text formats of the shared state: Redis URLs, read by ParseRedisURL and printed by
 * RedactRedisURL, and stored answers, written by EncodeAnswer and read by DecodeAnswer. The URL
 * tests are tables, one of accepted forms with the fields expected from them and one of refused
 * forms with the full message. The codec test sends one answer there and back, then damages the
 * bytes and expects nothing to be decoded.
 */
#include "sdk/pluginspec/pluginclient/upstream/shared_config.h"

#include <gtest/gtest.h>

#include "sdk/pluginspec/pluginclient/upstream/answer_codec.h"

namespace pluginclient::upstream {
namespace {

using Kind = RedisAddress::Kind;

TEST(ParseRedisURL, ReadsEveryForm) {
  struct Case {
    const char* url;
    Kind kind;
    std::string host;
    int port;
    std::string path, user, password;
    int64_t db;
    std::string redacted;
  };
  // A missing port becomes 6379 and a missing database 0. User information without a colon is
  // taken as the password, not as a user. The percent escape %40 is decoded to @ only after the
  // parts are split, and the brackets of an IPv6 host are dropped from host but put back when
  // printing.
  const Case cases[] = {
      {"redis://127.0.0.1:6380/2", Kind::Tcp, "127.0.0.1", 6380, "", "", "", 2, "redis://127.0.0.1:6380/2"},
      {"redis://cache.internal", Kind::Tcp, "cache.internal", 6379, "", "", "", 0, "redis://cache.internal:6379/0"},
      {"rediss://app:s%40cret@[::1]:6390/0", Kind::Tls, "::1", 6390, "", "app", "s@cret", 0,
       "rediss://app:xxxxx@[::1]:6390/0"},
      {"redis://:only-secret@h:1", Kind::Tcp, "h", 1, "", "", "only-secret", 0, "redis://:xxxxx@h:1/0"},
      {"redis://lone-secret@h", Kind::Tcp, "h", 6379, "", "", "lone-secret", 0, "redis://:xxxxx@h:6379/0"},
      {"unix:///run/redis/redis.sock?db=3", Kind::Unix, "", 6379, "/run/redis/redis.sock", "", "", 3,
       "unix:///run/redis/redis.sock?db=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = ParseRedisURL(c.url);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_EQ(a->kind, c.kind);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->path, c.path);
    EXPECT_EQ(a->user, c.user);
    EXPECT_EQ(a->password, c.password);
    EXPECT_EQ(a->db, c.db);
    // The redacted form is built from the parsed fields, so it shows the port and database that
    // were filled in. The password becomes a fixed xxxxx, which hides its length as well.
    EXPECT_EQ(RedactRedisURL(*a), c.redacted);
  }
}

TEST(ParseRedisURL, RefusesBrokenOnesWithoutShowingThePassword) {
  struct Case {
    const char* url;
    const char* error;
  };
  // Comparing the whole message also proves that no part of the password slipped into it. The
  // valid port range is tried just below, with 0, and above, with 99999. In the last row only two
  // slashes precede the name, so there is no absolute path.
  const Case cases[] = {
      {"http://h:1", "invalid PLUMA_REDIS_URL: the scheme must be redis://, rediss:// or unix://"},
      {"redis://:secret@", "invalid PLUMA_REDIS_URL: the host is missing"},
      {"redis://:secret@h:0", "invalid PLUMA_REDIS_URL: the port must be a number from 1 to 65535"},
      {"redis://:secret@h:99999", "invalid PLUMA_REDIS_URL: the port must be a number from 1 to 65535"},
      {"redis://:secret@h:1/x", "invalid PLUMA_REDIS_URL: the database must be a whole number"},
      {"redis://:sec%zzret@h", "invalid PLUMA_REDIS_URL: the user information has a broken percent escape"},
      {"redis://:secret@[::1", "invalid PLUMA_REDIS_URL: unclosed [ in the host"},
      {"unix://relative.sock", "invalid PLUMA_REDIS_URL: a unix:// URL needs an absolute socket path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = ParseRedisURL(c.url);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().Message(), c.error);
  }
}

TEST(AnswerCodec, KeepsAnAnswerWholeAndRefusesAnythingElse) {
  httpclient::Response r;
  r.StatusCode = 200;
  r.Status = "200 OK";
  r.Proto = "HTTP/1.1";
  r.URL = "http://127.0.0.1:1/get?a=1";
  r.Headers.Add("Content-Type", "application/json");
  // Two fields of the same name must both survive, in their order; a codec that kept headers in a
  // plain map would lose one.
  r.Headers.Add("Set-Cookie", "a=1");
  r.Headers.Add("Set-Cookie", "b=2");
  // The length is given because the body holds a NUL byte: 7 bytes of JSON, 1 NUL and 4 of tail
  // make 12. Without it the string would end after the JSON.
  r.Body = std::string("{\"x\":1}\0tail", 12);
  const std::string bytes = EncodeAnswer(r, 1700000000123);
  auto back = DecodeAnswer(bytes);
  ASSERT_TRUE(back);
  // The time needs more than 32 bits, so a narrower field in the format would fail here.
  EXPECT_EQ(back->storedAtMs, 1700000000123);
  EXPECT_EQ(back->response.StatusCode, 200);
  EXPECT_EQ(back->response.Status, r.Status);
  EXPECT_EQ(back->response.Proto, r.Proto);
  EXPECT_EQ(back->response.URL, r.URL);
  EXPECT_EQ(back->response.Headers.Fields(), r.Headers.Fields());
  EXPECT_EQ(back->response.Body, r.Body);
  // Every cut, one byte too many, another format, nothing at all.
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(DecodeAnswer(bytes.substr(0, n))) << n;
  // Trailing bytes make the whole entry invalid instead of being ignored.
  EXPECT_FALSE(DecodeAnswer(bytes + "x"));
  EXPECT_FALSE(DecodeAnswer("{\"StatusCode\":200}"));
}

}  // namespace
}  // namespace pluginclient::upstream
