// A table of frames covering every field type (plain and nullable), empty
// and zero-row frames, labels present/absent/empty, config, metadata with
// every member, NaN/Inf, nanosecond times and empty binary values.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "data/frame.h"

namespace data {

struct TestFrame {
  std::string name;
  FramePtr frame;
};

inline FieldConfig FullConfig() {
  FieldConfig c;
  c.DisplayName = "Disp <x>";
  c.DisplayNameFromDS = "ds";
  c.Path = "a.b";
  c.Description = "desc & more";
  c.SetFilterable(true).SetDecimals(3).SetMin(-1.5).SetMax(1e6);
  c.Writeable = false;
  c.Unit = "ms";
  c.Interval = 1000;
  c.Mappings = {ValueMapper{{{"ok", {"OK", "green", 2}}}}, RangeValueMapper{1, 2, {"mid", "", 0}},
                SpecialValueMapper{"nan", {"n/a", "gray", 0}}};
  c.Thresholds = ThresholdsConfig{"percentage", {{5, "green", "ok"}}};
  c.Color = {{"mode", json::Value("palette-classic")}};
  DataLink l{.Title = "t", .TargetBlank = true, .URL = "/x"};
  InternalDataLink in;
  in.Query = json::Value(json::Object{{"expr", "up"}});
  in.DatasourceUID = "uid";
  in.DatasourceName = "name";
  in.PanelsState = json::Value(json::Object{{"logs", json::Value(json::Object{})}});
  in.Transformations = std::vector<LinkTransformationConfig>{{"regex", "f", "(.*)", "m"}};
  in.Range = TimeRange{Time{1000000001}, Time{2000000000}};
  l.Internal = in;
  c.Links = {l};
  c.NoValue = "-";
  c.TypeConfig = FieldTypeConfig{EnumFieldConfig{{"a", "b"}, {"red"}, {"i"}, {"d"}}};
  c.Custom = {{"width", json::Value(100)}, {"nested", json::Value(json::Array{1, "x", nullptr, true})}};
  return c;
}

inline FrameMeta FullMeta() {
  FrameMeta m;
  m.Type = kFrameTypeNumericMulti;
  m.TypeVersion = kFrameTypeVersion01;
  m.Path = "p";
  m.PathSeparator = ".";
  m.Custom = json::Value(json::Object{{"k", json::Value(json::Array{1, 2})}});
  QueryStat s;
  s.DisplayName = "Rows";
  s.Unit = "short";
  s.Value = 42.5;
  m.Stats = {s};
  m.Notices = {{NoticeSeverity::Error, "boom", "http://x", InspectType::Error}};
  m.Channel = "ds/1";
  m.PreferredVisualization = "table";
  m.PreferredVisualizationPluginID = "plugin";
  m.ExecutedQueryString = "GET /get?a=<1>";
  m.DataTopic = "annotations";
  m.UniqueRowIDFields = {0};
  return m;
}

inline std::vector<TestFrame> TestFrames() {
  using std::nullopt;
  using std::optional;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<TestFrame> out;

  auto all = std::make_shared<Frame>("all types");
  all->RefID = "A";
  auto& F = all->Fields;
  F.push_back(NewField<int8_t>("i8", nullopt, {-128, 0, 127}));
  F.push_back(NewField<optional<int8_t>>("ni8", nullopt, {int8_t(-1), nullopt, int8_t(1)}));
  F.push_back(NewField<int16_t>("i16", nullopt, {-32768, 1, 32767}));
  F.push_back(NewField<optional<int16_t>>("ni16", nullopt, {nullopt, int16_t(2), nullopt}));
  F.push_back(NewField<int32_t>("i32", nullopt, {std::numeric_limits<int32_t>::min(), 0, 7}));
  F.push_back(NewField<optional<int32_t>>("ni32", nullopt, {int32_t(3), int32_t(4), nullopt}));
  F.push_back(NewField<int64_t>("i64", nullopt, {std::numeric_limits<int64_t>::min(), 0, std::numeric_limits<int64_t>::max()}));
  F.push_back(NewField<optional<int64_t>>("ni64", nullopt, {nullopt, int64_t(-9007199254740993), nullopt}));
  F.push_back(NewField<uint8_t>("u8", nullopt, {0, 1, 255}));
  F.push_back(NewField<optional<uint8_t>>("nu8", nullopt, {uint8_t(5), nullopt, nullopt}));
  F.push_back(NewField<uint16_t>("u16", nullopt, {0, 1, 65535}));
  F.push_back(NewField<optional<uint16_t>>("nu16", nullopt, {nullopt, nullopt, uint16_t(9)}));
  F.push_back(NewField<uint32_t>("u32", nullopt, {0, 1, 4294967295u}));
  F.push_back(NewField<optional<uint32_t>>("nu32", nullopt, {uint32_t(1), nullopt, uint32_t(2)}));
  F.push_back(NewField<uint64_t>("u64", nullopt, {0, 1, std::numeric_limits<uint64_t>::max()}));
  F.push_back(NewField<optional<uint64_t>>("nu64", nullopt, {nullopt, uint64_t(1) << 63, nullopt}));
  F.push_back(NewField<float>("f32", nullopt, {1.5f, float(nan), -float(inf)}));
  F.push_back(NewField<optional<float>>("nf32", nullopt, {0.1f, nullopt, float(inf)}));
  F.push_back(NewField<double>("f64", nullopt, {0.1, 1e-7, 1e21}));
  F.push_back(NewField<optional<double>>("nf64", Labels{{"host", "a"}, {"dc", "x<y>"}}, {1.0, nullopt, nan}));
  F.push_back(NewField<std::string>("str", Labels{}, {"", "héllo \"q\"\n", "<&>"}));
  F.push_back(NewField<optional<std::string>>("nstr", nullopt, {std::string("x"), nullopt, std::string("")}));
  F.push_back(NewField<bool>("b", nullopt, {true, false, true}));
  F.push_back(NewField<optional<bool>>("nb", nullopt, {nullopt, true, false}));
  F.push_back(NewField<Time>("t", nullopt, {Time{1000000001}, Time{-1500000, 3600}, Time{1700000000123456789}}));
  F.push_back(NewField<optional<Time>>("nt", nullopt, {Time{0}, nullopt, Time{999}}));
  F.push_back(NewField<RawJSON>("j", nullopt, {RawJSON(""), RawJSON("{\"a\":[1,2]}"), RawJSON("[]")}));
  F.push_back(NewField<optional<RawJSON>>("nj", nullopt, {RawJSON("1"), nullopt, RawJSON("\"s\"")}));
  F.push_back(NewField<EnumItemIndex>("e", nullopt, {EnumItemIndex{0}, EnumItemIndex{1}, EnumItemIndex{65535}}));
  F.push_back(NewField<optional<EnumItemIndex>>("ne", nullopt, {nullopt, EnumItemIndex{2}, nullopt}));
  F[4]->SetConfig(FullConfig());
  all->SetMeta(FullMeta());
  out.push_back({"all types", all});

  out.push_back({"no fields", std::make_shared<Frame>("x")});

  auto zero = std::make_shared<Frame>("zero rows");
  zero->Fields.push_back(NewField<std::optional<double>>("v", Labels{{"a", "b"}}, {}));
  zero->Fields.push_back(NewField<std::string>("s", nullopt, {}));
  zero->SetMeta(FrameMeta{.Type = kFrameTypeTimeSeriesWide, .TypeVersion = kFrameTypeVersion01});
  out.push_back({"zero rows", zero});

  auto inf_ = std::make_shared<Frame>("");
  inf_->RefID = "B";
  inf_->Fields.push_back(NewField<std::optional<double>>("v", nullopt, {1.0, nullopt, nan, inf, -inf}));
  inf_->Fields.push_back(NewField<Time>("", Labels{}, {Time{1000000001}, Time{1}, Time{2}, Time{3}, Time{4}}));
  out.push_back({"entities", inf_});

  // Row count crossing byte boundaries of the validity bits.
  auto many = std::make_shared<Frame>("many");
  std::vector<std::optional<double>> vals;
  std::vector<std::string> strs;
  for (int i = 0; i < 1000; ++i) {
    vals.push_back(i % 3 ? std::optional<double>(i * 0.25) : std::nullopt);
    strs.push_back(std::string(size_t(i % 17), char('a' + i % 26)));
  }
  many->Fields.push_back(NewField("v", nullopt, vals));
  many->Fields.push_back(NewField("s", nullopt, strs));
  out.push_back({"many rows", many});
  return out;
}

}  // namespace data
