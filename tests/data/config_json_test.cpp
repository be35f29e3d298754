/*
 * Pins the JSON text of field configuration and frame metadata, and checks that reading it back
 * gives equal structures. The two large tests fill a structure, compare the complete output
 * string, parse it and compare again, so a change in member order, omission rules or number format
 * shows up. A separate test covers input that must be refused, with its messages. The last one
 * drives the JSON writer directly for string escapes and for the two float formats.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "data/json_in.h"
#include "data/json_out.h"

namespace data {
namespace {

TEST(ConfigJSON, FieldConfigAllMembers) {
  FieldConfig c;
  c.DisplayName = "<d>";
  // An infinite minimum has no JSON number and is written as null. The maximum comes out as 1e+06,
  // not 1000000.
  c.SetDecimals(2).SetMin(-INFINITY).SetMax(1000000).SetFilterable(true);
  c.Interval = 0.5;
  // Empty members are left out: the range mapper has no upper bound and its result has no color
  // and index 0, so just "from" and "text" remain.
  c.Mappings = {ValueMapper{{{"a", {"A", "red", 1}}}}, RangeValueMapper{0, std::nullopt, {"lo", "", 0}},
                SpecialValueMapper{"null", {"none", "", 0}}};
  // The -INFINITY step is also written as null, but unlike the minimum it reads back as -INFINITY.
  c.Thresholds = ThresholdsConfig{"absolute", {{-INFINITY, "green", ""}, {80, "red", "crit"}}};
  c.Color = {{"mode", json::Value("fixed")}};
  DataLink link{.Title = "t", .TargetBlank = true, .URL = "http://x?a=1&b=2"};
  link.Internal = InternalDataLink{};
  link.Internal->DatasourceUID = "u";
  // The values are nanoseconds since 1970: 1500000000 is 1.5 s and prints as 00:00:01.5Z, without
  // trailing zeros.
  link.Internal->Range = TimeRange{Time{1500000000}, Time{2000000000}};
  c.Links = {link};
  c.TypeConfig = FieldTypeConfig{EnumFieldConfig{{"a", "b"}, {}, {}, {}}};
  // Keys are given out of order on purpose. The output has "a" before "z", and 1.0 is written as
  // 1.
  c.Custom = {{"z", json::Value(1.0)}, {"a", json::Value(true)}};
  auto s = MarshalFieldConfig(c);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s,
            R"({"displayName":"\u003cd\u003e","filterable":true,"decimals":2,"min":null,"max":1e+06,"interval":0.5,)"
            R"("mappings":[{"type":"value","options":{"a":{"text":"A","color":"red","index":1}}},)"
            R"({"type":"range","options":{"from":0,"result":{"text":"lo"}}},)"
            R"({"type":"special","options":{"match":"null","result":{"text":"none"}}}],)"
            R"("thresholds":{"mode":"absolute","steps":[{"value":null,"color":"green"},{"value":80,"color":"red","state":"crit"}]},)"
            R"("color":{"mode":"fixed"},"links":[{"title":"t","targetBlank":true,"url":"http://x?a=1\u0026b=2",)"
            R"("internal":{"datasourceUid":"u","timeRange":{"from":"1970-01-01T00:00:01.5Z","to":"1970-01-01T00:00:02Z"}}}],)"
            R"("type":{"enum":{"text":["a","b"]}},"custom":{"a":true,"z":1}})");
  auto back = UnmarshalFieldConfig(*s);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // min null reads back as absent (pointer semantics); everything else round-trips.
  c.Min.reset();
  EXPECT_EQ(*back, c);
  // Unset members are omitted, so a default config is an empty object.
  EXPECT_EQ(*MarshalFieldConfig(FieldConfig{}), "{}");
}

TEST(ConfigJSON, ReadErrors) {
  // A null step value is read as negative infinity, which makes it the base step below any finite
  // value.
  auto th = UnmarshalFieldConfig(R"({"thresholds":{"mode":"absolute","steps":[{"value":null,"color":"green"}]}})");
  ASSERT_TRUE(th.ok());
  EXPECT_TRUE(std::isinf(th->Thresholds->Steps[0].Value) && th->Thresholds->Steps[0].Value < 0);
  EXPECT_EQ(th->Thresholds->Steps[0].Color, "green");
  // Unknown members are errors and are not skipped, even deep inside a step.
  auto bad = UnmarshalFieldConfig(R"({"thresholds":{"steps":[{"value":1,"foo":2}]}})");
  EXPECT_NE(bad.error().Message().find("unexpected field: foo"), std::string::npos);
  auto regex = UnmarshalFieldConfig(R"({"mappings":[{"type":"regex","options":{}}]})");
  EXPECT_EQ(regex.error().Message(), "unknown mapping type: regex");
  auto sev = UnmarshalFrameMeta(R"({"notices":[{"severity":"loud","text":"x"}]})");
  EXPECT_EQ(sev.error().Message(), "unrecognized notice severity loud");
}

TEST(ConfigJSON, FrameMetaAllMembers) {
  FrameMeta m;
  m.Type = kFrameTypeTimeSeriesWide;
  m.TypeVersion = kFrameTypeVersion01;
  m.Path = "p";
  m.PathSeparator = "/";
  // Free-form objects come out with sorted keys as well, here "a" before "b".
  m.Custom = json::Value(json::Object{{"b", 1}, {"a", "x"}});
  QueryStat st;
  st.DisplayName = "rows";
  st.Value = 3;
  m.Stats = {st};
  // A notice keeps its severity and text even when the text is empty, but drops an empty link and
  // InspectType::None. A set inspect type is written as a number, here 3.
  m.Notices = {{NoticeSeverity::Warning, "careful", "http://l", InspectType::Data}, {NoticeSeverity::Info, "", "", InspectType::None}};
  m.Channel = "c";
  // The JSON keys for this member and the next are spelled with "Visualisation", unlike the
  // members, and readers of the JSON depend on that spelling.
  m.PreferredVisualization = "graph";
  m.PreferredVisualizationPluginID = "pid";
  m.ExecutedQueryString = "GET /get";
  m.DataTopic = "annotations";
  m.UniqueRowIDFields = {0, 2};
  auto s = MarshalFrameMeta(m);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s,
            R"({"type":"timeseries-wide","typeVersion":[0,1],"path":"p","pathSeparator":"/","custom":{"a":"x","b":1},)"
            R"("stats":[{"displayName":"rows","value":3}],"notices":[{"severity":"warning","text":"careful",)"
            R"("link":"http://l","inspect":3},{"severity":"info","text":""}],"channel":"c",)"
            R"("preferredVisualisationType":"graph","preferredVisualisationPluginId":"pid",)"
            R"("executedQueryString":"GET /get","dataTopic":"annotations","uniqueRowIdFields":[0,2]})");
  auto back = UnmarshalFrameMeta(*s);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, m);
  // The type version is written even when nothing is set, unlike the other members.
  EXPECT_EQ(*MarshalFrameMeta(FrameMeta{}), R"({"typeVersion":[0,0]})");
  QueryStat nan;
  nan.Value = NAN;
  EXPECT_EQ(MarshalFrameMeta(FrameMeta{.Stats = {nan}}).error().Message(), "json: unsupported value: NaN");
}

TEST(ConfigJSON, StringEscapingAndFloats) {
  JsonOut o;
  o.String(std::string("a\"\\\n\x01<>&\xff\xe2\x80\xa8z", 13));
  EXPECT_EQ(o.str(), R"("a\"\\\n\u0001\u003c\u003e\u0026\ufffd\u2028z")");
  struct Case { double v; const char* want; };
  // The cases sit on both sides of the switch to exponent form: 1e20 and 0.000001 are written out
  // in digits, 1e21 and 1e-7 are not. The exponent has no padding zero.
  for (auto c : std::vector<Case>{{100, "100"}, {0.5, "0.5"}, {1e-7, "1e-7"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
                                  {0.000001, "0.000001"}, {-2.5e-10, "-2.5e-10"}, {0.1, "0.1"}}) {
    JsonOut f;
    f.Float64(c.v);
    EXPECT_EQ(f.str(), c.want);
  }
  JsonOut c;
  // ConfFloat follows other rules than Float64: the exponent has at least two digits, and 1e-5
  // already uses it although Float64 writes the smaller 0.000001 in plain digits.
  c.ConfFloat(1e-5);
  EXPECT_EQ(c.str(), "1e-05");
}

}  // namespace
}  // namespace data
