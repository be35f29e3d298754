// examples/specs/notes-store.json through the real executable against
// json-server: HEAD is the health check, and notes written with POST, PUT
// and PATCH read back as written.
#include <gtest/gtest.h>

#include "e2e/specs/spec_plugin.h"
#include "support/json_server.h"
#include "support/missing_peer.h"

namespace {

// The first row's cell as JSON text, so a string keeps its quotes; no frame, no such field and a
// column without rows all give <missing>.
std::string cell(const spece2e::Answer& a, const std::string& field) {
  if (a.frames.empty() || !a.frames[0].column(field) || a.frames[0].column(field)->empty()) return "<missing>";
  return spece2e::Text((*a.frames[0].column(field))[0]);
}

TEST(NotesStoreExample, WritesReadBackAsWritten) {
  std::string why;
  // The store starts with note 1 alone, which is why the note added below is expected to get id 2.
  auto store = support::JsonServer::Start(R"({"notes": [{"id": 1, "title": "first", "done": false}]})", &why);
  if (!store) PLUMA_SKIP_WITHOUT_PEER() << why;
  spece2e::SpecPlugin plugin(support::SourceDir() + "/examples/specs/notes-store.json",
                             {{"PLUMA_SERVER_URL_STORE", store->URL()}});
  ASSERT_TRUE(plugin.started()) << plugin.Stderr();
  plugin.Settings("{}");
  auto [status, message] = plugin.Health();
  EXPECT_EQ(status, 1) << message;
  EXPECT_EQ(message, "health check succeeded for 'Probe' query");

  struct Step {
    std::string query;
    std::map<std::string, std::string> cells;
  };
  // The order matters, as each step builds on what the earlier ones stored: mark sends no title
  // and must still find "renamed" from the step before, and note then reads the same state back.
  const std::vector<Step> steps = {
      {R"({"queryType":"add","params":{"title":"second"}})", {{"id", "2"}, {"title", "\"second\""}, {"done", "false"}}},
      {R"({"queryType":"rename","params":{"id":"1","title":"renamed","done":true}})",
       {{"id", "1"}, {"title", "\"renamed\""}, {"done", "true"}}},
      {R"({"queryType":"mark","params":{"id":"1","done":false}})", {{"title", "\"renamed\""}, {"done", "false"}}},
      {R"({"queryType":"note","params":{"id":"1"}})", {{"title", "\"renamed\""}, {"done", "false"}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.query);
    auto a = plugin.Query(step.query);
    // Stops at the first failed step, since the later ones would run against a different store.
    ASSERT_EQ(a.error, "") << plugin.Stderr();
    // Only the listed cells are compared; mark and note leave id out.
    for (const auto& [field, v] : step.cells) EXPECT_EQ(cell(a, field), v) << field;
  }
  auto list = plugin.Query(R"({"queryType":"list"})");
  ASSERT_EQ(list.error, "");
  ASSERT_EQ(list.frames.size(), 1u);
  // The seeded note and the added one: rename and mark must change note 1 in place, not create
  // another.
  EXPECT_EQ(list.frames[0].rows(), 2u);
}

}  // namespace
