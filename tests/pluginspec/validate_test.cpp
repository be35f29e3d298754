/*
 * Checks spec validation and the default page limit. Most cases share one block of definitions:
 * specWith puts a services list in front of it, DecodeText turns the text into a Spec, and
 * Validate returns either no error or the first one found. The definitions are broken on purpose
 * in places, and a case reaches a broken part by listing the service that leads to it. The page
 * limit tests build Pagination values directly and need no JSON.
 */
#include <gtest/gtest.h>

#include <string>

#include "spec_test_util.h"

namespace pluginspec {
namespace {

// json is only the text of the services list, not a whole document.
struct ValidateCase {
  const char* name;
  const char* json;
  const char* want;  // empty: valid
};

// A small sound base the cases vary on.
constexpr const char* kDefs = R"("$defs": {
  "services": {
    "a": {"type": "rest", "servers": ["s1"], "queries": ["q1"], "healthChecks": ["nope"]},
    "b": {"servers": ["s2"], "queries": []},
    "badServer": {"servers": ["missing"]},
    "emptyServer": {"servers": ["s1", ""]},
    "badAuth": {"servers": ["s3"]},
    "emptyAuth": {"servers": ["s4"]},
    "badQuery": {"servers": ["s1"], "queries": ["q1", "qx"]},
    "emptyQuery": {"queries": [""]}
  },
  "servers": {
    "s1": {"url": "https://one", "authMethods": ["none"]},
    "s2": {"url": "https://two", "authMethods": []},
    "s3": {"authMethods": ["none", "oauth"]},
    "s4": {"authMethods": [""]}
  },
  "authMethods": {"none": {"type": "none"}},
  "queries": {"q1": {"path": "/x"}}
})";

// The list is inserted as raw text, so it must already be valid JSON.
std::string specWith(const std::string& services) {
  return "{\"services\": " + services + ", " + kDefs + "}";
}

// The "sound" case also shows what passes: broken services that are not listed, the undefined
// health check "nope" in a, and the empty queries and authMethods lists of b and s2.
TEST(ValidateTest, Rules) {
  const ValidateCase cases[] = {
      {"sound", "[\"a\", \"b\"]", ""},
      {"no services although defined", "[]", "no services defined in the plugin"},
      {"empty id at index 1", "[\"a\", \"\"]", "invalid/empty spec id found in index 1"},
      {"undefined service", "[\"a\", \"zzz\"]", "definition not found for service id zzz"},
      {"empty server id", "[\"emptyServer\"]", "empty server id found in the service emptyServer"},
      {"undefined server", "[\"badServer\"]",
       "definition not found for server id missing in service badServer"},
      {"undefined auth method", "[\"badAuth\"]",
       "definition not found for auth method id oauth in service badAuth, server s3"},
      {"empty auth method id", "[\"emptyAuth\"]",
       "empty auth method id found in the service emptyAuth, server s4"},
      {"undefined query", "[\"badQuery\"]",
       "definition not found for query id qx in service badQuery"},
      {"empty query id", "[\"emptyQuery\"]", "empty query id found in the service emptyQuery"},
      {"first failure in list order wins", "[\"badQuery\", \"\"]",
       "definition not found for query id qx in service badQuery"},
      // Duplicate entries are harmless: each is checked like the first.
      {"duplicate service ids", "[\"a\", \"a\"]", ""},
  };
  // Messages are compared whole, so any change of wording in Validate must be made here too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spec spec = testing::DecodeText(specWith(c.json));
    base::Error err = spec.Validate();
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

// Methods are taken in any letter case; one that cannot be sent as written
// is refused, whether or not a service lists the query.
TEST(ValidateTest, MethodsAsWritten) {
  // An empty method is accepted. "GET " is refused because the trailing space is not trimmed.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"get", ""}, {"HEAD", ""}, {"post", ""}, {"Put", ""}, {"PATCH", ""},
      {"DELETE", "unsupported method \"DELETE\" in query q2: use GET, HEAD, POST, PUT or PATCH"},
      {"GET ", "unsupported method \"GET \" in query q2: use GET, HEAD, POST, PUT or PATCH"},
  };
  for (const auto& [method, want] : cases) {
    SCOPED_TRACE(method);
    std::string doc = specWith("[\"a\"]");
    // Adds q2 beside q1, though service a lists only q1. The 20 is the length of the q1 text being
    // replaced, which must match kDefs character for character; if it is not found, replace
    // throws.
    doc.replace(doc.find("\"q1\": {\"path\": \"/x\"}"), 20,
                std::string("\"q1\": {\"path\": \"/x\"}, \"q2\": {\"method\": \"") + method + "\"}");
    base::Error err = testing::DecodeText(doc).Validate();
    EXPECT_EQ(err ? err.Message() : std::string(), want);
  }
}

// A default Spec gives the same message as an empty services list.
TEST(ValidateTest, EmptyDocumentHasNoServices) {
  Spec spec;
  EXPECT_EQ(spec.Validate().Message(), "no services defined in the plugin");
}

// Sets only the page limit; the other fields keep their defaults.
Pagination withMaxPages(int64_t n) {
  Pagination p;
  p.maxPages = n;
  return p;
}

// A missing pagination, an unset limit and a limit of zero or less all give 10. A positive limit
// comes back unchanged, up to INT64_MAX, so callers get no cap from this function.
TEST(ResolvedMaxPagesTest, DefaultsAndNoUpperBound) {
  struct {
    std::optional<Pagination> p;
    int64_t want;
  } cases[] = {
      {std::nullopt, 10},
      {Pagination{}, 10},
      {withMaxPages(-3), 10},
      {withMaxPages(0), 10},
      {withMaxPages(500), 500},
      {withMaxPages(INT64_MAX), INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvedMaxPages(c.p), c.want);
  // A null pointer is accepted as well and means no pagination.
  EXPECT_EQ(ResolvedMaxPages(nullptr), 10);
}

}  // namespace
}  // namespace pluginspec
