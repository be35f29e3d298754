// examples/specs/paged.json through the real executable against the local
// paged API: offset pages up to the announced total and Link-header pages
// are merged into one frame each.
#include <gtest/gtest.h>

#include "e2e/specs/spec_plugin.h"
#include "support/missing_peer.h"
#include "support/paged_api.h"

namespace {

std::vector<int> ids(const spece2e::Frame& f) {
  std::vector<int> out;
  if (const json::Array* col = f.column("id"))
    for (const auto& v : *col) out.push_back(static_cast<int>(v.asNumber()));
  return out;
}

std::vector<int> range(int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(i);
  return out;
}

TEST(PagedExample, MergesEveryPageIntoOneFrame) {
  std::string why;
  auto api = support::PagedAPI::Start(&why);
  if (!api) PLUMA_SKIP_WITHOUT_PEER() << why;
  spece2e::SpecPlugin plugin(support::SourceDir() + "/examples/specs/paged.json",
                             {{"PLUMA_SERVER_URL_CATALOG", api->URL()}});
  ASSERT_TRUE(plugin.started()) << plugin.Stderr();

  // 120 items by 50: offsets 0, 50 and 100; the total stops the paging.
  auto offset = plugin.Query(R"({"queryType":"items_by_offset","params":{"total":120}})");
  ASSERT_EQ(offset.error, "") << plugin.Stderr();
  ASSERT_EQ(offset.frames.size(), 1u);
  EXPECT_EQ(ids(offset.frames[0]), range(120));
  EXPECT_EQ(spece2e::Text((*offset.frames[0].column("name"))[119]), "\"item 119\"");
  // The merged frame keeps the first page's metadata.
  EXPECT_NE(offset.frames[0].executedQuery.find("/items?limit=50&offset=0&total=120"), std::string::npos)
      << offset.frames[0].executedQuery;
  EXPECT_EQ(api->Stats(), R"({"/items": 3})");

  // 75 items by 25: page 3 reaches the X-Total-Count total, so no fourth
  // page is asked for; the frame shows that page's rate-limit header.
  api->Reset();
  auto numbered = plugin.Query(R"({"queryType":"items_by_page"})");
  ASSERT_EQ(numbered.error, "") << plugin.Stderr();
  ASSERT_EQ(numbered.frames.size(), 1u);
  EXPECT_EQ(ids(numbered.frames[0]), range(75));
  EXPECT_EQ(api->Stats(), R"({"/numbered": 3})");
  EXPECT_NE(numbered.frames[0].metaText.find(R"("custom":{"headers":{"X-RateLimit-Remaining":"97"}})"),
            std::string::npos)
      << numbered.frames[0].metaText;

  // Four pages of two, each naming the next in its Link header.
  api->Reset();
  auto linked = plugin.Query(R"({"queryType":"items_by_link"})");
  ASSERT_EQ(linked.error, "") << plugin.Stderr();
  ASSERT_EQ(linked.frames.size(), 1u);
  EXPECT_EQ(ids(linked.frames[0]), range(8));
  EXPECT_EQ(api->Stats(), R"({"/linked": 4})");
}

}  // namespace
