/*
 * Checks the step from long time series frames, where text or bool columns tell the series apart,
 * to wide ones with one labelled value column per series. The schema check comes first, since the
 * conversion accepts just the long form. The conversion tests then look at grouping, label order,
 * refused input and what goes into a cell without a source row. The last test covers sorting the
 * fields of a wide frame by name and label.
 */
#include <gtest/gtest.h>

#include "data/reshape.h"

namespace data {
namespace {

using std::nullopt;
using std::optional;
using OS = optional<std::string>;
using OD = optional<double>;

FramePtr longFrame(std::vector<Time> t, std::vector<OS> host, std::vector<OD> v) {
  return NewFrame("long", NewField("time", nullopt, t), NewField("host", nullopt, host), NewField("v", nullopt, v));
}

TEST(Reshape, Schema) {
  // A time and a number make a wide series. Time with text alone is no series at all, and text
  // next to a number makes it long.
  auto wide = NewFrame("", NewField<Time>("t", nullopt, {}), NewField<OD>("v", nullopt, {}));
  EXPECT_EQ(wide->TimeSeriesSchema().Type, TimeSeriesType::Wide);
  auto notTs = NewFrame("", NewField<Time>("t", nullopt, {}), NewField<std::string>("s", nullopt, {}));
  EXPECT_EQ(notTs->TimeSeriesSchema().Type, TimeSeriesType::Not);
  auto lf = longFrame({}, {}, {});
  auto s = lf->TimeSeriesSchema();
  EXPECT_EQ(s.Type, TimeSeriesType::Long);
  // The indices refer to the frame's fields, where 0 is the time.
  EXPECT_EQ(s.FactorIndices, std::vector<size_t>{1});
  EXPECT_EQ(s.ValueIndices, std::vector<size_t>{2});
  // The format is checked before the row count: this wide frame is empty too, yet it gets the
  // format message.
  EXPECT_EQ(LongToWide(*wide, nullptr).error().Message(),
            "can not convert to wide series, expected long format series input but got wide series");
  EXPECT_EQ(LongToWide(*lf, nullptr).error().Message(), "can not convert to wide series, input fields have no rows");
}

TEST(Reshape, LongToWide) {
  Time t1{1000000}, t2{2000000};
  // Three rows with two times and two hosts become two rows: host a gets 1 and 3, host b gets 2
  // and then a null, as it has no row at t2.
  auto lf = longFrame({t1, t1, t2}, {OS("a"), OS("b"), OS("a")}, {1.0, 2.0, 3.0});
  auto w = LongToWide(*lf, nullptr);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  const Frame& wf = **w;
  ASSERT_EQ(wf.Fields.size(), 3u);
  EXPECT_EQ(wf.Fields[0]->Storage<Vector<Time>>().Values(), (std::vector<Time>{t1, t2}));
  EXPECT_EQ(wf.Fields[1]->Labels, (Labels{{"host", "a"}}));
  EXPECT_EQ(wf.Fields[1]->Storage<NullableVector<double>>().Get(1), 3.0);
  EXPECT_EQ(wf.Fields[2]->Labels, (Labels{{"host", "b"}}));
  EXPECT_FALSE(wf.Fields[2]->Storage<NullableVector<double>>().Get(1));
  EXPECT_EQ(wf.Meta->Type, "timeseries-wide");
  EXPECT_EQ(wf.Meta->TypeVersion, kFrameTypeVersion01);

  // Times in descending order are refused rather than sorted.
  auto desc = longFrame({t2, t1}, {OS("a"), OS("a")}, {1.0, 2.0});
  EXPECT_NE(LongToWide(*desc, nullptr).error().Message().find("not sorted in ascending order"), std::string::npos);

  // A nullable time column is accepted as a type, but a null inside it makes the conversion fail.
  auto nullTime = NewFrame("", NewField<optional<Time>>("t", nullopt, {t1, nullopt}),
                           NewField<OS>("h", nullopt, {OS("a"), OS("a")}), NewField<OD>("v", nullopt, {1.0, 2.0}));
  EXPECT_NE(LongToWide(*nullTime, nullptr).error().Message().find("null time values"), std::string::npos);

  // Factor names become label keys, so two factors with the same name would collide within one
  // label set.
  auto dup = NewFrame("", NewField<Time>("t", nullopt, {t1}), NewField<OS>("host", nullopt, {OS("a")}),
                      NewField<OS>("host", nullopt, {OS("b")}), NewField<OD>("v", nullopt, {1.0}));
  EXPECT_NE(LongToWide(*dup, nullptr).error().Message().find("duplicate key 'host' in lables"), std::string::npos);
}

TEST(Reshape, BoolFactorsZerosAndFill) {
  Time t1{1}, t2{2};
  // A null bool factor counts as "false". That series comes first although its row came second, so
  // the output follows label order and not row order.
  auto bf = NewFrame("", NewField<Time>("t", nullopt, {t1, t1}), NewField<optional<bool>>("up", nullopt, {true, nullopt}),
                     NewField<double>("v", nullopt, {1.0, 2.0}));
  auto w = LongToWide(*bf, nullptr);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)->Fields[1]->Labels, (Labels{{"up", "false"}}));
  EXPECT_EQ((*w)->Fields[2]->Labels, (Labels{{"up", "true"}}));

  // Non-nullable values without fill: a missing cell holds zero.
  auto nf = NewFrame("", NewField<Time>("t", nullopt, {t1, t1, t2}),
                     NewField<std::string>("h", nullopt, {"a", "b", "a"}), NewField<double>("v", nullopt, {1.0, 2.0, 3.0}));
  auto nw = LongToWide(*nf, nullptr);
  ASSERT_TRUE(nw.ok());
  EXPECT_EQ((*nw)->Fields[2]->Type(), FieldType::Float64);
  EXPECT_EQ((*nw)->Fields[2]->Storage<Vector<double>>().Get(1), 0.0);

  // Host b has no row at t2 and repeats its 2.0 from t1. The value fields turn nullable in this
  // mode, although the input field is not.
  FillSetting prev{FillMode::Previous, 0};
  auto pw = LongToWide(*nf, &prev);
  ASSERT_TRUE(pw.ok());
  EXPECT_EQ((*pw)->Fields[2]->Type(), FieldType::NullableFloat64);
  EXPECT_EQ((*pw)->Fields[2]->Storage<NullableVector<double>>().Get(1), 2.0);

  // The fill value is converted to the field's type: 2.9 becomes 2 in an int8 field and stays 2.9
  // in the float64 field below, which also stays non-nullable.
  FillSetting val{FillMode::Value, 2.9};
  auto i8 = NewField<int8_t>("x", nullopt, {});
  EXPECT_EQ(std::get<int8_t>(*GetMissing(&val, *i8, 0)), 2);
  EXPECT_EQ(GetMissing(&val, *NewField<std::string>("s", nullopt, {}), 0).error().Message(), "no numeric value");
  // A null setting means no filling, which GetMissing reports as an error. LongToWide accepts the
  // same null and leaves the cell at its default.
  EXPECT_EQ(GetMissing(nullptr, *i8, 0).error().Message(), "fill missing is disabled");
  auto vw = LongToWide(*nf, &val);
  ASSERT_TRUE(vw.ok());
  EXPECT_EQ((*vw)->Fields[2]->Storage<Vector<double>>().Get(1), 2.9);
}

TEST(Reshape, SortWideFields) {
  // The time stays first. The others are ordered by name and then by the value of label h, with
  // the unlabelled field ahead, which gives a, b, b with h=1, b with h=2.
  auto f = NewFrame("", NewField<Time>("t", nullopt, {}), NewField<double>("b", Labels{{"h", "2"}}, {}),
                    NewField<double>("b", nullopt, {}), NewField<double>("a", Labels{{"h", "9"}}, {}),
                    NewField<double>("b", Labels{{"h", "1"}}, {}));
  ASSERT_FALSE(SortWideFrameFields(*f, {"h"}));
  EXPECT_EQ(f->Fields[1]->Name, "a");
  EXPECT_FALSE(f->Fields[2]->Labels);
  EXPECT_EQ(f->Fields[3]->Labels, (Labels{{"h", "1"}}));
  auto lf = longFrame({}, {}, {});
  EXPECT_EQ(SortWideFrameFields(*lf, {}).Message(),
            "field sorting for a wide time series frame called on a series that is not a wide frame");
}

}  // namespace
}  // namespace data
