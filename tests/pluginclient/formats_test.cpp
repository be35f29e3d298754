// Answers that are not JSON, through the whole connector: nginx serves a
// CSV export, a TSV file, an NDJSON event log, an RSS feed and an XML status
// document with their Content-Types, and each query frames one of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "connector_test_util.h"
#include "data/value.h"
#include "support/missing_peer.h"
#include "support/nginx_peer.h"
#include "support/peers.h"

namespace pluginclient::testing {
namespace {

// Packs several CSV edge cases into two records: a leading comment line, CRLF line ends, a quoted
// comma, doubled quotes, a line break inside quotes, a blank line between the records and empty
// cells. The expected columns rest on all of them: the empty price and note of record 2 must come
// back as null, and the blank line must add no row.
const char* kExportCsv =
    "# exported by the shop\r\n"
    "id,name,price,active,zip,note\r\n"
    "1,\"Widget, large\",9.5,true,007,\"said \"\"hi\"\"\r\ntwice\"\r\n"
    "\r\n"
    "2,Gadget,,FALSE,010,\r\n";

// Has no header row, so the tsv query sets header to false and the fields are expected as c1, c2
// and c3. The same file also answers jsonAsCsv, which has no parsing options.
const char* kPeopleTsv = "ada\t36\tlondon\nalan\t41\twilmslow\n";

// The blank line must be neither a row nor a fault. Each row lies under event, and the query's
// rootSelector steps into it, so the fields are kind and n.
const char* kEventsNdjson =
    "{\"event\":{\"kind\":\"start\",\"n\":1}}\n"
    "\n"
    "{\"event\":{\"kind\":\"stop\",\"n\":2}}\n";

const char* kBrokenNdjson = "{\"n\":1}\n{\"n\":2}\n{\"n\":\n{\"n\":4}\n";

// One title uses an entity and the other a CDATA section, and both must arrive as plain text. The
// first item has one category and the second has two: the single one is expected as a, the
// repeated one as the JSON text ["a","b"] in the same string column.
const char* kFeedRss = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0">
  <channel>
    <title>Releases</title>
    <item><title>v1.0 &amp; more</title><link>https://example.test/1</link><category>a</category></item>
    <item><title><![CDATA[v1.1 <beta>]]></title><link>https://example.test/2</link><category>a</category><category>b</category></item>
  </channel>
</rss>
)";

// Attributes are expected as fields with an @ before their names. The up attribute has no override
// in the query and stays text, while load is turned into numbers by its fieldOverrides entry.
const char* kStatusXml = R"(<status version="3">
  <server name="alpha" up="true"><load>0.5</load></server>
  <server name="beta" up="false"><load>1.25</load></server>
</status>
)";

const char* kLaughsXml = R"(<?xml version="1.0"?>
<!DOCTYPE lolz [
 <!ENTITY lol "lol">
 <!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">
 <!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">
 <!ENTITY lol4 "&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;">
 <!ENTITY lol5 "&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;">
 <!ENTITY lol6 "&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;">
 <!ENTITY lol7 "&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;">
 <!ENTITY lol8 "&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;">
 <!ENTITY lol9 "&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;">
]>
<lolz>&lol9;</lolz>
)";

// The entity points outside the document and is expected never to be resolved: the external query
// must refuse the document because it declares an entity at all.
const char* kExternalXml = R"(<?xml version="1.0"?>
<!DOCTYPE r [ <!ENTITY secret SYSTEM "file:///etc/passwd"> ]>
<r>&secret;</r>
)";

// Gives one REST service a query for each served file or error answer, with every query name both
// in the service's list and in the queries map. Queries with responseType auto take the type from
// the answer, so they depend on the Content-Types set in SetUpTestSuite; the others name a type
// or, like jsonAsCsv, leave the option out.
std::string formatsSpec(const std::string& base) {
  std::string s = R"({
  "name": "Formats", "services": ["svc"],
  "$defs": {
    "services": {"svc": {"name": "Svc", "type": "rest", "servers": ["s"],
      "queries": ["csv", "tsv", "ndjson", "ndjsonStrict", "ndjsonLenient", "rss", "status", "laughs", "external", "big", "jsonAsCsv", "xmlError", "csvError"]}},
    "servers": {"s": {"name": "S", "url": "BASE"}},
    "queries": {
      "csv": {"path": "/export.csv", "parsingOptions": {"responseType": "csv", "comment": "#",
              "fieldOverrides": [{"name": "zip", "format": "string"}]}},
      "tsv": {"path": "/people.tsv", "parsingOptions": {"responseType": "auto", "header": false}},
      "ndjson": {"path": "/events.ndjson", "parsingOptions": {"responseType": "auto", "rootSelector": "event"}},
      "ndjsonStrict": {"path": "/broken.ndjson", "parsingOptions": {"responseType": "ndjson"}},
      "ndjsonLenient": {"path": "/broken.ndjson", "parsingOptions": {"responseType": "ndjson", "skipInvalidLines": true}},
      "rss": {"path": "/feed.rss", "parsingOptions": {"responseType": "auto", "xmlRowPath": "/rss/channel/item"}},
      "status": {"path": "/status.xml", "parsingOptions": {"responseType": "xml", "rootSelector": "status.server",
                 "fieldOverrides": [{"name": "load", "format": "number"}]}},
      "laughs": {"path": "/laughs.xml", "parsingOptions": {"responseType": "auto"}},
      "external": {"path": "/external.xml", "parsingOptions": {"responseType": "xml"}},
      "big": {"path": "/big.csv", "parsingOptions": {"responseType": "csv"}},
      "jsonAsCsv": {"path": "/people.tsv"},
      "xmlError": {"path": "/missing.xml", "parsingOptions": {"responseType": "xml", "xmlRowPath": "//item"},
                   "errorHandler": {"errorSelector": "error.message"}},
      "csvError": {"path": "/denied.csv", "parsingOptions": {"responseType": "auto"},
                   "errorHandler": {"errorSelector": "message"}}
    }
  }
})";
  // Fills in the server's url, the one place where BASE stands. The token has to be there: find
  // would otherwise return npos, and replace would throw out_of_range.
  s.replace(s.find("BASE"), 4, base);
  return s;
}

class Formats : public ::testing::Test {
 protected:
  // Runs once for the suite, so that all tests share one nginx. Prepare has to succeed before Dir
  // and Port are used, and the files are written before Start so that they exist when the first
  // request comes. A failure in either step leaves its text in why_, which SetUp looks at before
  // each test.
  static void SetUpTestSuite() {
    std::string why;
    peer_ = new support::NginxPeer();
    if (!peer_->Prepare("pluma-formats", &why)) {
      why_ = why;
      return;
    }
    std::string www = peer_->Dir() + "/www";
    support::Run("mkdir -p " + www);
    support::WriteFile(www + "/export.csv", kExportCsv);
    support::WriteFile(www + "/people.tsv", kPeopleTsv);
    support::WriteFile(www + "/events.ndjson", kEventsNdjson);
    support::WriteFile(www + "/broken.ndjson", kBrokenNdjson);
    support::WriteFile(www + "/feed.rss", kFeedRss);
    support::WriteFile(www + "/status.xml", kStatusXml);
    support::WriteFile(www + "/laughs.xml", kLaughsXml);
    support::WriteFile(www + "/external.xml", kExternalXml);
    // The rows run from 0 to 199999, such as "7,row number 7,1.5". That makes about 5.6 MB of
    // text, which matters for the memory test: the body alone is smaller than the 8 MiB it allows.
    std::string big = "id,name,value\n";
    for (int i = 0; i < 200000; ++i) big += std::to_string(i) + ",row number " + std::to_string(i) + ",1.5\n";
    support::WriteFile(www + "/big.csv", big);
    // The types block ties each file extension to a Content-Type. The two exact locations have no
    // file behind them and return an error status with a body of their own; the line break inside
    // the denied.csv body is a real one and parts its header from its single row.
    std::string server = "server {\n  listen 127.0.0.1:" + std::to_string(peer_->Port()) + ";\n  root " + www +
                         ";\n  types { text/csv csv; text/tab-separated-values tsv; application/x-ndjson ndjson;"
                         " application/rss+xml rss; application/xml xml; }\n"
                         "  location = /missing.xml { default_type application/xml;"
                         " return 404 '<error><message> no such export </message></error>'; }\n"
                         "  location = /denied.csv { default_type text/csv; return 403 'code,message\n403,export denied\n'; }\n"
                         "}\n";
    if (!peer_->Start("", server, &why)) why_ = why;
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  // A fatal failure in SetUp keeps gtest from running the test body, so run can dereference
  // client_ without a check.
  void SetUp() override {
    if (!why_.empty()) PLUMA_SKIP_WITHOUT_PEER() << why_;
    client_ = Build(formatsSpec("http://127.0.0.1:" + std::to_string(peer_->Port())), "{}");
    ASSERT_TRUE(client_);
  }
  // The name is pasted into the JSON unescaped, so it must be a plain query name from formatsSpec.
  backend::DataResponse run(const std::string& queryType) {
    return RunQuery(*client_, R"({"queryType":")" + queryType + R"(","serviceId":"svc"})");
  }

  static support::NginxPeer* peer_;
  static std::string why_;
  ClientPtr client_;
};
support::NginxPeer* Formats::peer_ = nullptr;
std::string Formats::why_;

// "<type>: v0|v1|..." for the named field of frame 0.
std::string column(const backend::DataResponse& r, const std::string& name) {
  // A missing frame or field becomes marker text, so the comparison in the caller fails with a
  // readable message instead of a crash.
  if (r.Frames.empty() || !r.Frames[0]) return "<no frame>";
  auto [f, idx] = r.Frames[0]->FieldByName(name);
  if (!f) return "<missing>";
  std::string out = std::string(data::ItemTypeString(f->Type())) + ":";
  // A space leads the first value and a bar each later one: 1 and 2 in a nullable number field
  // give "*float64: 1|2", and a field without rows ends at the colon.
  for (size_t i = 0; i < f->Len(); ++i) out += (i ? "|" : " ") + data::ValueToString(f->At(i));
  return out;
}

std::string fieldNames(const backend::DataResponse& r) {
  std::string out;
  if (r.Frames.empty() || !r.Frames[0]) return out;
  for (const auto& f : r.Frames[0]->Fields) out += (out.empty() ? "" : ",") + f->Name;
  return out;
}

TEST_F(Formats, EachTypeIsFramedFromItsRows) {
  struct Case {
    std::string query;
    std::string fields;
    std::vector<std::pair<std::string, std::string>> columns;
  };
  // In the csv case id turns into numbers while zip, overridden to string, keeps the zeros of 007
  // and 010, and both true and FALSE are read as booleans. The columns lists may leave fields out,
  // as tsv does with c3, since the fields text already pins all names and their order.
  const Case cases[] = {
      {"csv",
       "id,name,price,active,zip,note",
       {{"id", "*float64: 1|2"},
        {"name", "*string: Widget, large|Gadget"},
        {"price", "*float64: 9.5|null"},
        {"active", "*bool: true|false"},
        {"zip", "*string: 007|010"},
        {"note", "*string: said \"hi\"\r\ntwice|null"}}},
      {"tsv", "c1,c2,c3", {{"c1", "*string: ada|alan"}, {"c2", "*float64: 36|41"}}},
      {"ndjson", "kind,n", {{"kind", "*string: start|stop"}, {"n", "*float64: 1|2"}}},
      {"rss",
       "title,link,category",
       {{"title", "*string: v1.0 & more|v1.1 <beta>"}, {"category", "*string: a|[\"a\",\"b\"]"}}},
      {"status",
       "@name,@up,load",
       {{"@name", "*string: alpha|beta"}, {"@up", "*string: true|false"}, {"load", "*float64: 0.5|1.25"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = run(c.query);
    ASSERT_EQ(ErrorText(r), "");
    EXPECT_EQ(fieldNames(r), c.fields);
    for (const auto& [name, want] : c.columns) EXPECT_EQ(column(r, name), want) << name;
  }
}

TEST_F(Formats, BadAnswersFailCleanly) {
  const std::pair<std::string, std::string> cases[] = {
      {"ndjsonStrict", "invalid ndjson on line 3: "},
      // libxml2 stops the expansion of nested entities early.
      {"laughs", "invalid xml on line 13: "},
      {"external", "invalid xml: documents that declare entities are not accepted"},
      // A TSV file read as JSON is what it was before: not JSON.
      {"jsonAsCsv", "invalid json response received"},
  };
  for (const auto& [query, want] : cases) {
    SCOPED_TRACE(query);
    auto r = run(query);
    EXPECT_NE(ErrorText(r).find(want), std::string::npos) << ErrorText(r);
    EXPECT_TRUE(r.Frames.size() == 1 && r.Frames[0]->Fields.empty());
  }
}

// The selector works on the error body after it is read in the answer's type. In the XML body
// error.message finds the text and the spaces around it are dropped, although the query's row path
// //item matches nothing there. In the CSV body, message names a column of the only row.
TEST_F(Formats, ErrorSelectorsReadErrorBodiesOfTheAnswerType) {
  const std::pair<std::string, std::string> cases[] = {
      {"xmlError", "404 Not Found: no such export"},
      {"csvError", "403 Forbidden: export denied"},
  };
  for (const auto& [query, want] : cases) {
    SCOPED_TRACE(query);
    auto r = run(query);
    EXPECT_EQ(ErrorText(r), want);
    EXPECT_EQ(r.ErrorSource, "downstream");
  }
}

TEST_F(Formats, SkippedNdjsonLinesAreCountedInANotice) {
  auto r = run("ndjsonLenient");
  ASSERT_EQ(ErrorText(r), "");
  EXPECT_EQ(column(r, "n"), "*float64: 1|2|4");
  ASSERT_TRUE(r.Frames[0]->Meta);
  ASSERT_EQ(r.Frames[0]->Meta->Notices.size(), 1u);
  EXPECT_EQ(r.Frames[0]->Meta->Notices[0].Text, "lines that are not JSON, skipped: 1");
}

// Runs the same query twice, first to show that all 200,000 rows are framed, then under a limit of
// 8 << 20 = 8,388,608 bytes. As the body is below that, the second run can fail only if more than
// the body is counted.
TEST_F(Formats, AConvertedAnswerStaysInsideTheAnswerMemoryBudget) {
  auto whole = run("big");
  ASSERT_EQ(ErrorText(whole), "");
  EXPECT_EQ(whole.Frames[0]->Fields[0]->Len(), 200000u);
  // The client already exists when the variable is set, so the limit has to be read at query time.
  // It is removed right after the run so that later queries in this process don't inherit it.
  setenv("PLUMA_MAX_ANSWER_MEMORY", std::to_string(8 << 20).c_str(), 1);
  auto r = run("big");
  unsetenv("PLUMA_MAX_ANSWER_MEMORY");
  EXPECT_NE(ErrorText(r).find("PLUMA_MAX_ANSWER_MEMORY"), std::string::npos) << ErrorText(r);
  EXPECT_EQ(r.ErrorSource, "downstream");
}

}  // namespace
}  // namespace pluginclient::testing
