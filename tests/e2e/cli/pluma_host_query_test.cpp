// pluma-host query as an operator reads it, against real local servers: the
// dry run (what would be sent, nothing sent), the executed line of every
// request, labelled columns, readable times, numbers and type names.
#include <gtest/gtest.h>

#include <sstream>
#include <string_view>

#include "e2e/plugin_host.h"
#include "support/missing_peer.h"
#include "support/paged_api.h"
#include "support/peers.h"
#include "support/prometheus.h"

namespace {

struct Run {
  int status;
  std::string out, err;
};

Run runHost(std::vector<std::string> args, std::map<std::string, std::string> env) {
  args.insert(args.begin(), "--plugin=" + e2e::BuiltExecutable("src/pkg/pluma"));
  e2e::PluginProcess p(e2e::BuiltExecutable("tools/pluma-host/pluma-host"), args, std::move(env), false);
  int status = p.WaitExit(std::chrono::seconds(90));
  return {status, p.Stdout(), p.Stderr()};
}

std::string example(const std::string& name) { return support::SourceDir() + "/examples/specs/" + name; }

const char* kAuthSettings = R"({"variables":{"team":"platform"},"services":{"keys":{"auth":{"id":"key"}}}})";

// The plugin computes the first request of the query, secrets masked, and
// sends nothing: the paged API counts no request.
TEST(PlumaHostQuery, DryRunPrintsTheRequestAndSendsNothing) {
  std::string why;
  auto api = support::PagedAPI::Start(&why);
  if (!api) PLUMA_SKIP_WITHOUT_PEER() << why;
  const std::string base = api->URL();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      // A paged query: only the first page's request.
      {{"--spec", example("paged.json"), "query", "-s", "catalog", "-q", "items_by_offset", "-p", "total=120",
        "--dry-run"},
       "GET " + base + "/items?limit=50&offset=0&total=120\nAccept: application/json\n"},
      // A POST with an API key, a settings variable, a user and a time macro.
      {{"--spec", example("httpbin-auth.json"), "--json-data", kAuthSettings, "--secure", "keys.apiKey.X-Api-Key=k-456",
        "query", "-s", "keys", "-q", "anything", "--from", "2024-01-01T00:00:00Z", "--to", "2024-01-01T01:00:00Z",
        "--dry-run"},
       "POST " + base + "/anything/items?count=10&since=2024-01-01T00%3A00%3A00Z\n"
       "Accept: application/json\n"
       "Content-Type: application/json\n"
       "X-Api-Key: xxxxx\n"
       "\n"
       "{\"enabled\":true,\"note\":\"team platform, asked by admin\"}\n"},
      // OAuth2 client credentials: no token is fetched for it.
      {{"--spec", example("oauth2.json"), "--json-data",
        R"({"variables":{"authServer":")" + base + R"("},"services":{"secured":{"auth":{"clientId":"pluma-client"}}}})",
        "--secure", "secured.clientSecret=pluma-client-secret", "query", "-s", "secured", "--dry-run"},
       "GET " + base + "/echo\nAccept: application/json\nAuthorization: Bearer xxxxx\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto r = runHost(c.args, {{"PLUMA_SERVER_URL_CATALOG", base}, {"PLUMA_SERVER_URL_HTTPBIN", base},
                              {"PLUMA_SERVER_URL_API", base}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    for (const char* secret : {"k-456", "pluma-client-secret"})
      EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(api->Stats(), "{}");

  // A query that cannot be planned says why, and still sends nothing.
  auto r = runHost({"--spec", example("httpbin-auth.json"), "query", "-s", "basic", "-q", "basic_auth", "--dry-run"},
                   {{"PLUMA_SERVER_URL_HTTPBIN", base}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("\"user\" parameter missing and no default provided"), std::string::npos) << r.err;
  EXPECT_EQ(api->Stats(), "{}");
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// One executed line per query, whatever came back; one per request with
// --verbose; the body of a POST with it.
TEST(PlumaHostQuery, ExecutedLineForEveryRequest) {
  std::string why;
  auto api = support::PagedAPI::Start(&why);
  if (!api) PLUMA_SKIP_WITHOUT_PEER() << why;
  auto httpbin = support::HttpbinServer::Start(&why);
  if (!httpbin) PLUMA_SKIP_WITHOUT_PEER() << why;
  const std::string pages = api->URL() + "/items?limit=50&offset=";
  const std::map<std::string, std::string> env = {{"PLUMA_SERVER_URL_CATALOG", api->URL()},
                                                  {"PLUMA_SERVER_URL_HTTPBIN", httpbin->URL()}};
  const std::vector<std::string> paged = {"--spec", example("paged.json"), "query", "-s", "catalog",
                                          "-q", "items_by_offset", "-p", "total=120"};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::pair<std::string, size_t>> errHas;  // text, times
  } cases[] = {
      {paged, 0,
       {{"executed: GET " + pages + "0&total=120 (and 2 more requests; --verbose lists each)\n", 1},
        {"executed: ", 1}}},
      {[&] {
         auto a = paged;
         a.insert(a.begin(), "--verbose");
         return a;
       }(),
       0,
       {{"executed: GET " + pages + "0&total=120\n", 1},
        {"executed: GET " + pages + "50&total=120\n", 1},
        {"executed: GET " + pages + "100&total=120\n", 1},
        {"executed: ", 3}}},
      // JSON output too.
      {[&] {
         auto a = paged;
         a.insert(a.end(), {"-o", "json"});
         return a;
       }(),
       0, {{"executed: GET " + pages + "0&total=120 (and 2 more", 1}}},
      {{"--spec", example("httpbin-auth.json"), "--json-data", kAuthSettings, "--secure", "keys.apiKey.X-Api-Key=k-456",
        "query", "-s", "keys", "-q", "anything", "--from", "2024-01-01T00:00:00Z", "--to", "2024-01-01T01:00:00Z"},
       0,
       {{"executed: POST " + httpbin->URL() + "/anything/items?count=10&since=2024-01-01T00%3A00%3A00Z with body "
         "{\"enabled\":true,\"note\":\"team platform, asked by admin\"}\n",
         1}}},
      // No request at all: the line says so.
      {{"--spec", example("httpbin-auth.json"), "query", "-s", "basic", "-q", "basic_auth"}, 1,
       {{"executed: no request (the query failed before one was sent)\n", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    auto r = runHost(c.args, env);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const auto& [text, times] : c.errHas) EXPECT_EQ(count(r.err, text), times) << text << "\n" << r.err;
    EXPECT_EQ((r.out + r.err).find("k-456"), std::string::npos);
  }
}

// Whether a line of text matches pattern, where "*" stands for any run of
// characters and "#" for one digit.
bool lineMatches(std::string_view line, std::string_view pattern) {
  if (pattern.empty()) return line.empty();
  if (pattern[0] == '*')
    for (size_t skip = 0; skip <= line.size(); skip++)
      if (lineMatches(line.substr(skip), pattern.substr(1))) return true;
  if (line.empty() || pattern[0] == '*') return false;
  bool ok = pattern[0] == '#' ? (line[0] >= '0' && line[0] <= '9') : line[0] == pattern[0];
  return ok && lineMatches(line.substr(1), pattern.substr(1));
}

bool anyLineMatches(const std::string& text, const std::string& pattern) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (lineMatches(line, pattern)) return true;
  return false;
}

// Value columns named with their labels, times as RFC 3339 (or as asked),
// numbers as people read them, type names of this product.
TEST(PlumaHostQuery, OutputPeopleCanRead) {
  std::string why;
  auto prom = support::PrometheusServer::Start(&why);
  if (!prom) PLUMA_SKIP_WITHOUT_PEER() << why;
  ASSERT_TRUE(prom->WaitForScrapes(3)) << "no scrapes";
  const std::string self = prom->URL().substr(7);
  const std::string labels = "{instance=\"" + self + "\", job=\"prometheus\"}";
  const std::vector<std::string> range = {"--spec", example("prometheus.json"), "query", "-s", "prometheus", "-q",
                                          "range", "-p", "query=up", "-p", "step=1", "--from", "now-1m"};
  const std::vector<std::string> instant = {"--spec", example("prometheus.json"), "query", "-s", "prometheus",
                                            "-q", "instant", "-p", "query=vector(0.1+0.2)"};
  auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
    a.insert(a.end(), more);
    return a;
  };
  const std::string utc = "####-##-##T##:##:##Z";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string line;  // a line of standard output, as lineMatches reads it
  } cases[] = {
      // The frame's labels head the table; the value column carries them.
      {range, {}, labels},
      {range, {}, "time * | value" + labels},
      {range, {}, utc + " | 1"},
      {with(range, {"--time-format", "epoch"}), {}, "############# | 1"},
      {with(range, {"--time-format", "local"}), {{"TZ", "Asia/Tokyo"}}, "####-##-##T##:##:##+09:00 | 1"},
      {with(range, {"-o", "csv"}), {}, "time,\"value{instance=\"\"" + self + "\"\", job=\"\"prometheus\"\"}\""},
      {with(range, {"-o", "csv"}), {}, utc + ",1"},
      {with(range, {"-o", "ndjson"}), {},
       "{\"time\":\"" + utc + "\",\"value{instance=\\\"" + self + "\\\", job=\\\"prometheus\\\"}\":1}"},
      // Shortest at 10 significant digits; --raw for every digit.
      {instant, {}, utc + " | 0.3"},
      {with(instant, {"--raw"}), {}, "* | 0.30000000000000004"},
      {with(instant, {"--types"}), {}, "time (time?) * | value (number?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[6] + " " + c.args.back());
    auto env = c.env;
    env["PLUMA_SERVER_URL_PROMETHEUS"] = prom->URL();
    auto r = runHost(c.args, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(anyLineMatches(r.out, c.line)) << c.line << "\n" << r.out << r.err;
  }
}

}  // namespace
