/*
 * Checks the JSON form of frames in both directions. Output tests compare full strings for the
 * schema part, the data part and the side lists that carry what JSON numbers can't: NaN,
 * infinities and nanoseconds. Input tests cover accepted orders and loose number forms, and a
 * table of malformed documents with the message expected for each. The shared test frames then go
 * through write and read and must come back equal, alone and as a list. Writing a frame that can't
 * be represented must return an error instead of text.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "data/frame.h"
#include "test_frames.h"

namespace data {
namespace {

TEST(FrameJSON, WritesSchemaDataAndEntities) {
  // The null, the NaN and the infinity all become null in "values". The entities list rows 2 and
  // 3, so the reader can tell them from the real null in row 1, which appears in no list.
  Frame f("A", {NewField<std::optional<double>>("v", std::nullopt, {1.0, std::nullopt, NAN, INFINITY})});
  EXPECT_EQ(*FrameToJSON(f, FrameIncludeAll),
            R"({"schema":{"name":"A","fields":[{"name":"v","type":"number","typeInfo":{"frame":"float64","nullable":true}}]},)"
            R"("data":{"values":[[1,null,null,null]],"entities":[{"NaN":[2],"Inf":[3]}]}})");
  EXPECT_EQ(*FrameToJSON(f, FrameIncludeSchemaOnly),
            R"({"schema":{"name":"A","fields":[{"name":"v","type":"number","typeInfo":{"frame":"float64","nullable":true}}]}})");
  EXPECT_EQ(*FrameToJSON(f, FrameIncludeDataOnly),
            R"({"data":{"values":[[1,null,null,null]],"entities":[{"NaN":[2],"Inf":[3]}]}})");
  // With no part selected the result is still a valid object.
  EXPECT_EQ(*FrameToJSON(f, static_cast<FrameInclude>(0)), "{}");

  Frame back;
  ASSERT_FALSE(back.UnmarshalJSON(*f.MarshalJSON()));
  // StorageIf gives a null pointer when the column has another type, so this also checks that the
  // type survived.
  auto* v = back.Fields[0]->StorageIf<NullableVector<double>>();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Get(0), 1.0);
  // A real null stays empty, while the NaN and the infinity below are restored from the entities.
  EXPECT_FALSE(v->Get(1));
  EXPECT_TRUE(std::isnan(*v->Get(2)));
  EXPECT_EQ(v->Get(3), INFINITY);
}

TEST(FrameJSON, TimesNanosLabelsRaw) {
  // 1500000 ns is split into 1 ms in "values" and the remaining 500000 in "nanos"; the column
  // without times gets null there. Bytes that aren't valid JSON are written as null. A present but
  // empty label set is written as {}, an absent one is left out.
  Frame f("", {NewField<Time>("t", Labels{}, {Time{1500000}}), NewField<std::optional<RawJSON>>("j", std::nullopt,
                                                                                            {RawJSON("{bad")})});
  EXPECT_EQ(*f.MarshalJSON(),
            R"({"schema":{"fields":[{"name":"t","type":"time","typeInfo":{"frame":"time.Time"},"labels":{}},)"
            R"({"name":"j","type":"other","typeInfo":{"frame":"json.RawMessage","nullable":true}}]},)"
            R"("data":{"values":[[1],[null]],"nanos":[[500000],null]}})");
  // 2000000 ns is exactly 2 ms, so there is no remainder and "nanos" is omitted.
  Frame g("", {NewField<Time>("t", std::nullopt, {Time{2000000}})});
  EXPECT_EQ(g.MarshalJSON()->find("nanos"), std::string::npos);

  // nanos before values gives the same instants.
  Frame r;
  // The reader has to combine both parts whichever comes first: 1 ms plus 7 ns is 1000007.
  ASSERT_FALSE(r.UnmarshalJSON(R"({"schema":{"fields":[{"typeInfo":{"frame":"time.Time"}}]},)"
                               R"("data":{"nanos":[[7]],"values":[[1]]}})"));
  EXPECT_EQ(r.Fields[0]->Storage<Vector<Time>>().Get(0), Time{1000007});
}

TEST(FrameJSON, ReadErrors) {
  struct Case { const char* json; const char* want; };
  // The first column fixes the row count, so a shorter and a longer second column fail with
  // different messages. Data needs the schema before it, because the column types come from there.
  const Case cases[] = {
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"int64"}},{"typeInfo":{"frame":"int64"}}]},"data":{"values":[[1,2],[1]]}})",
       "expected array"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"int64"}},{"typeInfo":{"frame":"int64"}}]},"data":{"values":[[1],[1,2]]}})",
       "expected close array"},
      {R"({"data":{"values":[[1]]}})", "fields is nil, malformed key order or frame without schema"},
      {R"({"schema":{"fields":[]},"bogus":1})", "unexpected field: bogus"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"nope"}}]}})", "unknown field type: nope"},
      {R"({"schema":{"fields":[{"name":"x"}]}})", "no typeInfo"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"int64"}}]},"data":{"values":[[1]],"entities":[{"NaN":[0]}]}})",
       "can not hold a float"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"bool"}}]},"data":{"values":[[1]]}})", "unable to convert bool"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"int8"}}]},"data":{"values":[[{}]]}})",
       "unable to convert int64 in json [map[string]interface {}]"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"int8"}}]},"data":{"values":[[1]],"extra":1}})", "unexpected field: extra"},
      {R"({"schema":)", "invalid JSON"},
  };
  for (const auto& c : cases) {
    // A fresh frame per case, so a partly read one can't affect the next.
    Frame f;
    auto err = f.UnmarshalJSON(c.json);
    ASSERT_TRUE(err) << c.json;
    // The expected text is a fragment, so the message may carry more context around it.
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
}

TEST(FrameJSON, LenientFirstColumnConversions) {
  Frame f;
  // The first column takes strings with base prefixes and cuts fractions: "0x1f" is 31, "0b1_0" is
  // 2, 7.9 is 7, and "010" is octal, so 8. The last number in the second column is 2^64 - 1, which
  // fits neither int64 nor a double exactly and must be parsed as unsigned.
  ASSERT_FALSE(f.UnmarshalJSON(R"({"schema":{"fields":[{"typeInfo":{"frame":"int32"}},{"typeInfo":{"frame":"uint64"}}]},)"
                               R"("data":{"values":[["0x1f","0b1_0",7.9,"010"],[1,2,3,18446744073709551615]]}})"));
  auto& v = f.Fields[0]->Storage<Vector<int32_t>>();
  EXPECT_EQ(v.Values(), (std::vector<int32_t>{31, 2, 7, 8}));
  EXPECT_EQ(f.Fields[1]->Storage<Vector<uint64_t>>().Get(3), 18446744073709551615ull);
}

TEST(FrameJSON, RoundTripsEveryCase) {
  for (const auto& c : TestFrames()) {
    auto js = c.frame->MarshalJSON();
    ASSERT_TRUE(js.ok()) << c.name;
    Frame back;
    auto err = back.UnmarshalJSON(*js);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    // Zones are not transmitted; compare instants (Time equality does).
    EXPECT_TRUE(back == *c.frame) << c.name << "\n" << *js << "\n" << *back.MarshalJSON();
  }
  Frames list = {TestFrames()[0].frame, TestFrames()[1].frame};
  auto js = MarshalJSON(list);
  ASSERT_TRUE(js.ok());
  // A list is written as a JSON array of frames, so one frame and a list need different read
  // functions.
  EXPECT_EQ(js->front(), '[');
  auto back = UnmarshalFramesJSON(*js);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_TRUE(*(*back)[1] == *list[1]);
}

TEST(FrameJSON, ErrorsLeaveNoBytes) {
  Frame f("x", {NewField<int64_t>("a", {}, {1, 2}), NewField<int64_t>("b", {}, {1, 2, 3})});
  EXPECT_EQ(f.MarshalJSON().error().Message(), "frame has different field lengths, field 0 is len 2 but field 1 is len 3");
  Frame g("g", {NewField<int64_t>("a", {}, {1})});
  // The NaN sits in the config, so the failure comes from writing the schema although the data is
  // valid.
  g.Fields[0]->SetConfig(FieldConfig{.Interval = NAN});
  EXPECT_EQ(g.MarshalJSON().error().Message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace data
