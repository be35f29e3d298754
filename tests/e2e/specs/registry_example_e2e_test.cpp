// examples/specs/registry.json through the real executable against a local
// container registry: the catalog page by page by its `last` cursor, the
// last page's API version header in the frame, one repository's tags, and
// the editor's option list one page at a time.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/specs/spec_plugin.h"
#include "support/missing_peer.h"
#include "support/registry.h"

namespace {

// A column's texts, sorted (the registry lists tags in no set order).
std::vector<std::string> sortedTexts(const spece2e::Frame& f, const std::string& field) {
  std::vector<std::string> out;
  if (const json::Array* col = f.column(field))
    for (const auto& v : *col) out.push_back(v.isString() ? v.asString() : spece2e::Text(v));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RegistryExample, RepositoriesPageByCursor) {
  std::string why;
  auto registry = support::RegistryServer::Start({"alpha:1.0", "alpha:2.0", "beta:1", "team/gamma:1"}, &why);
  if (!registry) PLUMA_SKIP_WITHOUT_PEER() << why;
  spece2e::SpecPlugin plugin(support::SourceDir() + "/examples/specs/registry.json",
                             {{"PLUMA_SERVER_URL_REGISTRY", registry->URL()}});
  ASSERT_TRUE(plugin.started()) << plugin.Stderr();

  auto [status, message] = plugin.Health();
  EXPECT_EQ(status, 1) << message;

  // Two names a page: two pages of names and an empty one.
  auto repos = plugin.Query(R"({"queryType":"repositories","params":{"n":2}})");
  ASSERT_EQ(repos.error, "") << plugin.Stderr();
  ASSERT_EQ(repos.frames.size(), 1u);
  EXPECT_EQ(sortedTexts(repos.frames[0], "repository"), (std::vector<std::string>{"alpha", "beta", "team/gamma"}));
  EXPECT_NE(repos.frames[0].metaText.find(R"("custom":{"headers":{"Docker-Distribution-Api-Version":"registry/2.0"}})"),
            std::string::npos)
      << repos.frames[0].metaText;

  auto tags = plugin.Query(R"({"queryType":"tags","params":{"repository":"alpha"}})");
  ASSERT_EQ(tags.error, "") << plugin.Stderr();
  ASSERT_EQ(tags.frames.size(), 1u);
  EXPECT_EQ(sortedTexts(tags.frames[0], "tag"), (std::vector<std::string>{"1.0", "2.0"}));
  EXPECT_EQ(sortedTexts(tags.frames[0], "repository"), (std::vector<std::string>{"alpha", "alpha"}));

  // The editor's list of repositories: one page, and the cursor of the next.
  auto first = plugin.Resource("POST", "/options/registry/tags/repository", R"({"params":{"n":2}})");
  EXPECT_EQ(first.code, 200) << first.body;
  EXPECT_EQ(first.body, R"([{"label":"alpha","value":"alpha"},{"label":"beta","value":"beta"}])");
  EXPECT_EQ(first.headers["Link"], R"(<?cursor=beta>; rel="next")");
  auto second = plugin.Resource("POST", "/options/registry/tags/repository", R"({"params":{"n":2},"cursor":"beta"})");
  EXPECT_EQ(second.body, R"([{"label":"team/gamma","value":"team/gamma"}])");
}

}  // namespace
