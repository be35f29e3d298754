/*
 * Checks how a link is resolved against a base URL and how dot segments are removed from a path.
 * One parameterised test takes pairs of reference and result from two tables, ordinary and odd
 * references, with the same base for both. The remaining tests cover normalising, an unusable base
 * and links that cannot be parsed. An empty result stands for a refused link, whereas a relative
 * link without a usable base comes back unchanged.
 */
#include "sdk/pluginspec/pluginclient/url_resolve.h"

#include <gtest/gtest.h>

namespace pluginclient {
namespace {

struct RefCase {
  std::string ref;
  std::string want;
};

// The examples of RFC 3986 section 5.4 against its base URI.
class RFC3986Examples : public ::testing::TestWithParam<RefCase> {};

TEST_P(RFC3986Examples, Resolve) {
  // The base has the path /b/c/d;p and the query q. A relative path replaces the last segment, so
  // ../g starts from /b/c/, climbs to /b/ and gives /b/g.
  EXPECT_EQ(resolveURL("http://a/b/c/d;p?q", GetParam().ref), GetParam().want) << GetParam().ref;
}

// The parts a reference leaves out come from the base: "#s" keeps path and query, "?y" keeps the
// path but replaces the query, and an empty reference returns the base itself.
INSTANTIATE_TEST_SUITE_P(
    Normal, RFC3986Examples,
    ::testing::Values(RefCase{"g:h", "g:h"}, RefCase{"g", "http://a/b/c/g"}, RefCase{"./g", "http://a/b/c/g"},
                      RefCase{"g/", "http://a/b/c/g/"}, RefCase{"/g", "http://a/g"}, RefCase{"//g", "http://g"},
                      RefCase{"?y", "http://a/b/c/d;p?y"}, RefCase{"g?y", "http://a/b/c/g?y"},
                      RefCase{"#s", "http://a/b/c/d;p?q#s"}, RefCase{"g#s", "http://a/b/c/g#s"},
                      RefCase{"g?y#s", "http://a/b/c/g?y#s"}, RefCase{";x", "http://a/b/c/;x"},
                      RefCase{"g;x", "http://a/b/c/g;x"}, RefCase{"g;x?y#s", "http://a/b/c/g;x?y#s"},
                      RefCase{"", "http://a/b/c/d;p?q"}, RefCase{".", "http://a/b/c/"},
                      RefCase{"./", "http://a/b/c/"}, RefCase{"..", "http://a/b/"}, RefCase{"../", "http://a/b/"},
                      RefCase{"../g", "http://a/b/g"}, RefCase{"../..", "http://a/"},
                      RefCase{"../../", "http://a/"}, RefCase{"../../g", "http://a/g"}));

// Climbing above the root stops there, so ../../../g gives /g. Dots count as segments in the path
// alone and are left as written after ? or #. A reference with a scheme is absolute, so http:g
// does not use the base even though the schemes agree.
INSTANTIATE_TEST_SUITE_P(
    Abnormal, RFC3986Examples,
    ::testing::Values(RefCase{"../../../g", "http://a/g"}, RefCase{"../../../../g", "http://a/g"},
                      RefCase{"/./g", "http://a/g"}, RefCase{"/../g", "http://a/g"}, RefCase{"g.", "http://a/b/c/g."},
                      RefCase{".g", "http://a/b/c/.g"}, RefCase{"g..", "http://a/b/c/g.."},
                      RefCase{"..g", "http://a/b/c/..g"}, RefCase{"./../g", "http://a/b/g"},
                      RefCase{"./g/.", "http://a/b/c/g/"}, RefCase{"g/./h", "http://a/b/c/g/h"},
                      RefCase{"g/../h", "http://a/b/c/h"}, RefCase{"g;x=1/./y", "http://a/b/c/g;x=1/y"},
                      RefCase{"g;x=1/../y", "http://a/b/c/y"}, RefCase{"g?y/./x", "http://a/b/c/g?y/./x"},
                      RefCase{"g?y/../x", "http://a/b/c/g?y/../x"}, RefCase{"g#s/./x", "http://a/b/c/g#s/./x"},
                      RefCase{"g#s/../x", "http://a/b/c/g#s/../x"}, RefCase{"http:g", "http:g"}));

TEST(ResolveURL, AbsoluteLinksAreNormalised) {
  // The scheme is lowercased, while the host keeps its letter case and the port stays.
  EXPECT_EQ(resolveURL("http://a/b", "HTTPS://Example.test:8443/x/y?q=1"), "https://Example.test:8443/x/y?q=1");
  EXPECT_EQ(resolveURL("", "http://h/a b"), "http://h/a%20b");
  // Escaping works on bytes: the two UTF-8 bytes of the accented letter become %C3%A9.
  EXPECT_EQ(resolveURL("", "http://h/caf\xc3\xa9"), "http://h/caf%C3%A9");
}

TEST(ResolveURL, RelativeWithoutUsableBaseIsUnchanged) {
  EXPECT_EQ(resolveURL("", "?page=2"), "?page=2");
  // A base without a scheme is no better than an empty one.
  EXPECT_EQ(resolveURL("relative/base", "../x"), "../x");
}

TEST(ResolveURL, QueryOnlyLinkKeepsThePath) {
  // The link's query replaces the whole old one, so offset and limit are gone from the result.
  EXPECT_EQ(resolveURL("http://127.0.0.1:9/api/items?offset=0&limit=5", "?cursor=abc"),
            "http://127.0.0.1:9/api/items?cursor=abc");
}

TEST(ResolveURL, UnparsableLinksGiveNothing) {
  // Refused are broken or cut-off escapes, a control character, a port that is not a number, a
  // missing or malformed scheme, an unclosed IPv6 bracket and a space in the host. A space in the
  // path is escaped instead, as tested above.
  for (const char* bad : {"http://h/%zz", "http://h/%4", "http://h/\x01", "http://h:port/", "1:2", "://x",
                          "http://[::1/", "http://a b/"})
    EXPECT_EQ(resolveURL("http://a/b", bad), "") << bad;
}

TEST(RemoveDotSegments, RFCExamples) {
  EXPECT_EQ(RemoveDotSegments("/a/b/c/./../../g"), "/a/g");
  // A path without a leading slash works too: ".." removes content=5, and no slash is added in
  // front.
  EXPECT_EQ(RemoveDotSegments("mid/content=5/../6"), "mid/6");
}

}  // namespace
}  // namespace pluginclient
