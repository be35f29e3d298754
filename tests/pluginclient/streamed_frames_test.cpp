// A large answer selected by a plain JSONata path ("$.headers") is framed
// by streaming its rows out of the text, through the whole client: the
// frames are the rows, and the framer reports the streamed path.
#include <gtest/gtest.h>

#include "framing/jsonframer/route.h"
#include "pluginclient/connector_test_util.h"
#include "support/peers.h"

namespace pluginclient::testing {
namespace {

TEST(StreamedFramesTest, LargeSelectedRowsAreStreamedThroughTheClient) {
  std::string why;
  auto peer = support::TestServer::Start({}, &why);
  ASSERT_TRUE(peer) << why;
  auto c = Build(TestSpec(peer->URL()), "{}");
  ASSERT_TRUE(c);
  const uint64_t before = jsonframer::detail::StreamedFrames();
  // About 180 KB of {"headers": [{"id", "name", "value", "ok"}, ...]}.
  auto r = RunQuery(*c, R"({"queryType":"path","params":{"p":"/rows/3000/x"}})");
  ASSERT_EQ(ErrorText(r), "");
  EXPECT_EQ(jsonframer::detail::StreamedFrames(), before + 1);
  ASSERT_EQ(r.Frames.size(), 1u);
  const data::Frame& f = *r.Frames[0];
  ASSERT_EQ(f.Rows(), 3000u);
  std::vector<std::string> names;
  for (const auto& field : f.Fields) names.push_back(field->Name);
  // In the order the server writes the members.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "value", "ok"}));
  auto cell = [&](const char* name, size_t row) { return data::ValueToString(f.FieldByName(name).first->At(row)); };
  EXPECT_EQ(cell("id", 2999), "2999");
  EXPECT_EQ(cell("name", 17), "row17");
  EXPECT_EQ(cell("ok", 3), "false");
  EXPECT_EQ(cell("value", 3), "4.5");
  // A small answer takes the general path and is framed the same way.
  auto small = RunQuery(*c, R"({"queryType":"path","params":{"p":"/rows/3/x"}})");
  ASSERT_EQ(ErrorText(small), "");
  EXPECT_EQ(jsonframer::detail::StreamedFrames(), before + 1);
  ASSERT_EQ(small.Frames.size(), 1u);
  EXPECT_EQ(small.Frames[0]->Rows(), 3u);
}

}  // namespace
}  // namespace pluginclient::testing
