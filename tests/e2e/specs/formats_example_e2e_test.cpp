// examples/specs/csv-export.json, ndjson-events.json and xml-feed.json
// through the real executable against nginx serving the files with their
// Content-Types: a CSV export and a TSV file, an NDJSON event log, an RSS
// feed and an XML status document.
#include <gtest/gtest.h>

#include <string>

#include "e2e/specs/spec_plugin.h"
#include "support/missing_peer.h"
#include "support/nginx_peer.h"
#include "support/peers.h"

namespace {

std::string column(const spece2e::Answer& a, const std::string& field) {
  if (a.frames.empty() || !a.frames[0].column(field)) return "<none>";
  std::string out;
  for (const auto& v : *a.frames[0].column(field)) out += (out.empty() ? "" : "|") + spece2e::Text(v);
  return out;
}

// The field names in frame order, joined by commas; an answer without frames gives an empty
// string.
std::string fields(const spece2e::Answer& a) {
  std::string out;
  if (!a.frames.empty())
    for (const auto& f : a.frames[0].fields) out += (out.empty() ? "" : ",") + f;
  return out;
}

// GoogleTest builds a new fixture object for each TEST_F, so each test gets its own nginx and
// freshly written files.
class FormatsExamples : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Prepare comes first because the directory and port it settles go into the file paths and the
    // server block below; Start comes last, once both exist.
    if (!nginx_.Prepare("pluma-formats-e2e", &why)) PLUMA_SKIP_WITHOUT_PEER() << why;
    std::string www = nginx_.Dir() + "/www";
    support::Run("mkdir -p " + www);
    // Each oddity here is checked in CsvExport: a comment line before the header, a quoted comma,
    // zips with leading zeros and an empty total in the second row.
    support::WriteFile(www + "/orders.csv",
                       "# orders of the day\nid,customer,zip,total,paid,placed\n"
                       "1,\"Ada, Countess\",007,12.5,true,2024-05-01T10:00:00Z\n"
                       "2,Alan,010,,false,2024-05-01T11:30:00Z\n");
    // No header line, so the columns are looked up as c1 and c2.
    support::WriteFile(www + "/people.tsv", "ada\t36\nalan\t41\n");
    // The middle line is deliberately broken: the two good events must still arrive, and the
    // skipped one must be counted in a notice.
    support::WriteFile(www + "/events.ndjson",
                       "{\"event\":{\"time\":\"2024-05-01T10:00:00Z\",\"latency\":12}}\n"
                       "not json\n"
                       "{\"event\":{\"time\":\"2024-05-01T10:01:00Z\",\"latency\":15}}\n");
    support::WriteFile(www + "/releases.rss",
                       "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Releases</title>"
                       "<item><title>v1.0</title><pubDate>Wed, 01 May 2024 10:00:00 UTC</pubDate></item>"
                       "<item><title>v1.1</title><pubDate>Thu, 02 May 2024 10:00:00 UTC</pubDate></item>"
                       "</channel></rss>\n");
    support::WriteFile(www + "/status.xml",
                       "<status><server name=\"alpha\"><load>0.5</load></server>"
                       "<server name=\"beta\"><load>1.25</load></server></status>\n");
    // A types block at server level replaces the inherited map, so these five extensions alone
    // decide the Content-Type of each file.
    std::string server = "server {\n  listen 127.0.0.1:" + std::to_string(nginx_.Port()) + ";\n  root " + www +
                         ";\n  types { text/csv csv; text/tab-separated-values tsv; application/x-ndjson ndjson;"
                         " application/rss+xml rss; application/xml xml; }\n}\n";
    if (!nginx_.Start("", server, &why)) PLUMA_SKIP_WITHOUT_PEER() << why;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(nginx_.Port()); }
  support::NginxPeer nginx_;
};

TEST_F(FormatsExamples, CsvExport) {
  spece2e::SpecPlugin plugin(support::SourceDir() + "/examples/specs/csv-export.json",
                             {{"PLUMA_SERVER_URL_EXPORTS", url()}});
  ASSERT_TRUE(plugin.started()) << plugin.Stderr();
  plugin.Settings("{}", {});
  auto orders = plugin.Query(R"({"serviceId":"exports","queryType":"orders"})");
  ASSERT_EQ(orders.error, "") << plugin.Stderr();
  // The file has placed as its last column; the frame is expected to lead with it and keep the
  // others in file order.
  EXPECT_EQ(fields(orders), "placed,id,customer,zip,total,paid");
  EXPECT_EQ(column(orders, "customer"), R"("Ada, Countess"|"Alan")");
  // The zips must stay texts: read as numbers, 007 and 010 would become 7 and 10.
  EXPECT_EQ(column(orders, "zip"), R"("007"|"010")");
  // Alan's empty total is null, not 0 or an empty text, and the column is still numeric.
  EXPECT_EQ(column(orders, "total"), "12.5|null");
  EXPECT_EQ(column(orders, "paid"), "true|false");
  // Milliseconds since the epoch: 10:00 and 11:30 UTC lie 90 minutes apart, a difference of
  // 5400000.
  EXPECT_EQ(column(orders, "placed"), "1714557600000|1714563000000");
  auto people = plugin.Query(R"({"serviceId":"exports","queryType":"people"})");
  ASSERT_EQ(people.error, "");
  EXPECT_EQ(column(people, "c1"), R"("ada"|"alan")");
  EXPECT_EQ(column(people, "c2"), "36|41");
  EXPECT_EQ(plugin.Health().first, 1);
}

TEST_F(FormatsExamples, NdjsonEvents) {
  spece2e::SpecPlugin plugin(support::SourceDir() + "/examples/specs/ndjson-events.json",
                             {{"PLUMA_SERVER_URL_EVENTS", url()}});
  ASSERT_TRUE(plugin.started()) << plugin.Stderr();
  plugin.Settings("{}", {});
  auto events = plugin.Query(R"({"serviceId":"events","queryType":"events"})");
  ASSERT_EQ(events.error, "") << plugin.Stderr();
  // The members nested under event appear under their bare names, without an event. prefix.
  EXPECT_EQ(fields(events), "time,latency");
  EXPECT_EQ(column(events, "time"), "1714557600000|1714557660000");
  EXPECT_EQ(column(events, "latency"), "12|15");
  // Indexing frames[0] below needs this check; the helpers above test for an empty answer
  // themselves.
  ASSERT_FALSE(events.frames.empty());
  EXPECT_NE(events.frames[0].metaText.find("lines that are not JSON, skipped: 1"), std::string::npos)
      << events.frames[0].metaText;
}

TEST_F(FormatsExamples, XmlFeedAndStatus) {
  spece2e::SpecPlugin plugin(support::SourceDir() + "/examples/specs/xml-feed.json",
                             {{"PLUMA_SERVER_URL_FEED", url()}});
  ASSERT_TRUE(plugin.started()) << plugin.Stderr();
  plugin.Settings("{}", {});
  auto releases = plugin.Query(R"({"serviceId":"feed","queryType":"releases"})");
  ASSERT_EQ(releases.error, "") << plugin.Stderr();
  EXPECT_EQ(column(releases, "title"), R"("v1.0"|"v1.1")");
  // The RSS dates are in the mail style with a weekday, not ISO 8601, yet become times too; one
  // day apart is 86400000 ms.
  EXPECT_EQ(column(releases, "pubDate"), "1714557600000|1714644000000");
  auto servers = plugin.Query(R"({"serviceId":"feed","queryType":"servers"})");
  ASSERT_EQ(servers.error, "");
  // The name is an attribute of the server element, so its column carries an @, while the child
  // element load does not.
  EXPECT_EQ(column(servers, "@name"), R"("alpha"|"beta")");
  EXPECT_EQ(column(servers, "load"), "0.5|1.25");
}

}  // namespace
