/*
 * Checks how Link header text is split into URL and relation pairs, and how one of those pairs
 * becomes the address of the next page. A table of small headers fixes the splitting rules, and a
 * separate test feeds very long input to the same parser. The last test builds responses with
 * withLinks and passes them to nextLinkURL, which searches the header values in order and resolves
 * the match against the request URL. No network is used.
 */
#include "sdk/pluginspec/pluginclient/link_header.h"

#include <gtest/gtest.h>

#include "backend/httpclient/httpclient.h"
#include "sdk/pluginspec/pluginclient/pagination.h"

namespace pluginclient {
namespace {

struct LinkCase {
  // Becomes the suffix of the generated test name, so it must be unique and hold just letters,
  // digits and underscores, as gtest requires.
  const char* name;
  std::string value;
  // Expected pairs of URL and relation, in header order. The relation is empty when an entry has
  // parameters but no rel.
  std::vector<linkRef> want;
};

class ParseLinkHeaderTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ParseLinkHeaderTest, Entries) { EXPECT_EQ(parseLinkHeader(GetParam().value), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Table, ParseLinkHeaderTest,
    ::testing::Values(
        LinkCase{"prev_and_next",
                 R"(<https://api.test/items?page=1>; rel="prev", <https://api.test/items?page=3>; rel="next")",
                 {{"https://api.test/items?page=1", "prev"}, {"https://api.test/items?page=3", "next"}}},
        LinkCase{"comma_inside_brackets", R"(<https://api.test/a?ids=1,2,3>; rel="next")",
                 {{"https://api.test/a?ids=1,2,3", "next"}}},
        LinkCase{"unquoted_rel", "<https://api.test/b>; rel=next", {{"https://api.test/b", "next"}}},
        LinkCase{"comma_and_rel_inside_quoted_param", R"(<x>; title="a, b; rel=prev"; rel="next", <y>; REL=last)",
                 {{"x", "next"}, {"y", "last"}}},
        LinkCase{"escaped_quote", R"(<x>; title="say "hi", ok"; rel="next")", {{"x", "next"}}},
        LinkCase{"empty_rel", R"(<x>; rel="")", {{"x", ""}}},
        LinkCase{"rel_is_not_a_suffix", R"(<x>; prel=next)", {{"x", ""}}},
        LinkCase{"quoted_rel_list_takes_first", R"(<x>; rel="next last")", {{"x", "next last"}}},
        LinkCase{"spaces_around", "  < https://api.test/c >  ;  rel = \"next\"  ", {{"https://api.test/c", "next"}}},
        LinkCase{"no_rel", "<https://api.test/d>; title=x", {{"https://api.test/d", ""}}},
        LinkCase{"no_params_skipped", "<https://api.test/e>", {}},
        LinkCase{"no_brackets_skipped", "https://api.test/f; rel=next", {}},
        LinkCase{"empty", "", {}},
        LinkCase{"only_commas", ",,, ,", {}},
        LinkCase{"nested_open_keeps_one_entry", "<a, <b>; rel=next", {{"a, <b", "next"}}},
        LinkCase{"stray_close_bracket", ">, <y>; rel=next", {{"y", "next"}}},
        LinkCase{"relative", R"(<?page=2>; rel="next")", {{"?page=2", "next"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseLinkHeader, EnormousHeaderIsLinear) {
  std::string value;
  // Each entry ends in a comma, so the entry added after the loop is separate and the count is
  // 20000 + 1.
  for (int i = 0; i < 20000; ++i) value += "<https://api.test/p" + std::to_string(i) + ">; rel=\"item\", ";
  value += "<https://api.test/last>; rel=\"next\"";
  auto refs = parseLinkHeader(value);
  ASSERT_EQ(refs.size(), 20001u);
  EXPECT_EQ(refs.back().url, "https://api.test/last");
  // One unclosed bracket or quote swallows the rest of the header into one
  // entry that does not match: nothing is followed.
  EXPECT_TRUE(parseLinkHeader("<" + std::string(1 << 20, 'a')).empty());
  // The quote is never closed, so none of the 1048576 commas splits the header and the later "<b>"
  // does not start a second entry.
  EXPECT_EQ(parseLinkHeader("<a>; t=\"" + std::string(1 << 20, ',') + "<b>; rel=next").size(), 1u);
}

httpclient::Response withLinks(std::vector<std::string> values) {
  httpclient::Response r;
  r.StatusCode = 200;
  // Add keeps several values under the same name, as when a server sends more than one Link line.
  for (auto& v : values) r.Headers.Add("Link", v);
  return r;
}

TEST(NextLinkURL, FirstMatchOverAllValuesResolvedAgainstRequest) {
  httpclient::Request req;
  req.URL = "http://127.0.0.1:8080/api/items?page=1";
  // The wanted relation first appears in the second value, where page=2 stands before page=9 and
  // therefore wins.
  auto resp = withLinks({R"(<?page=0>; rel="prev")", R"(<?page=2>; rel="next", <?page=9>; rel="next")"});
  // An empty relation name means "next". The link is a bare query, so the request's path stays and
  // page=1 is replaced by page=2.
  EXPECT_EQ(nextLinkURL(&resp, &req, ""), "http://127.0.0.1:8080/api/items?page=2");
  EXPECT_EQ(nextLinkURL(&resp, &req, "prev"), "http://127.0.0.1:8080/api/items?page=0");
  EXPECT_EQ(nextLinkURL(&resp, &req, "Next"), "") << "relations compare case-sensitively";
  EXPECT_EQ(nextLinkURL(nullptr, &req, ""), "");
  // Without a request a relative link is given back as written.
  EXPECT_EQ(nextLinkURL(&resp, nullptr, ""), "?page=2");
  // "%zz" is not a valid percent escape, so the URL cannot be parsed although the relation
  // matches.
  auto bad = withLinks({R"(<http://h/%zz>; rel="next")"});
  EXPECT_EQ(nextLinkURL(&bad, &req, ""), "") << "a link that does not parse ends paging";
}

}  // namespace
}  // namespace pluginclient
