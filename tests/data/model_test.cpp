/*
 * Covers the in-memory model: field types, typed columns, frames, labels and the text table.
 * Recoverable problems such as unequal lengths or unparsable text come back as results with a
 * message, while misuse by the caller, such as a wrong element type or a bad index, throws
 * ContractViolation. The tests check which of the two applies as well as the values. They also
 * check the difference between a null and a zero or NaN through the different accessors.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "data/frame.h"

namespace data {
namespace {

TEST(FieldType, NamesAndTwins) {
  // The bool tells whether the name was known. An unknown name still yields NullableString, so the
  // type has no meaning until the flag is checked. Names are case-sensitive: "Float64" isn't
  // found.
  EXPECT_EQ(FieldTypeFromItemTypeString("double"), std::make_pair(FieldType::Float64, true));
  EXPECT_EQ(FieldTypeFromItemTypeString("Float64"), std::make_pair(FieldType::NullableString, false));
  EXPECT_EQ(FieldTypeFromItemTypeString("int"), std::make_pair(FieldType::Int64, true));
  // Both twin functions return their input when it already has the wanted nullability.
  EXPECT_EQ(NullableType(FieldType::NullableString), FieldType::NullableString);
  EXPECT_EQ(NonNullableType(FieldType::String), FieldType::String);
  EXPECT_TRUE(IsNullable(FieldType::NullableJSON));
  EXPECT_EQ(FieldTypeString(FieldType::Unknown), "invalid/unsupported");
  EXPECT_EQ(FieldTypeString(FieldType::NullableTime), "[]*time.Time");
  // A code outside the known types gets a different text from Unknown.
  EXPECT_EQ(FieldTypeString(static_cast<FieldType>(31)), "[]invalid/unsupported type");
  EXPECT_THROW(NullableType(FieldType::Unknown), ContractViolation);
  EXPECT_EQ(ParseFieldTypeJSON("nope").error().Message(), "unknown field type: nope");
  // Every code has matching storage, item string and twin.
  for (int c = 1; c <= kFieldTypeCount; ++c) {
    auto t = static_cast<FieldType>(c);
    auto f = NewFieldFromFieldType(t, 2);
    EXPECT_EQ(f->Type(), t);
    EXPECT_EQ(f->Len(), 2u);
    // New elements are null in a nullable field and zero values in a plain one.
    EXPECT_EQ(f->NilAt(1), IsNullable(t));
    EXPECT_EQ(FieldTypeFromItemTypeString(ItemTypeString(t)).first, t);
    EXPECT_EQ(TypeOf(f->At(0)), t);
  }
  EXPECT_THROW(NewFieldFromFieldType(FieldType::Unknown, 1), ContractViolation);
}

TEST(Field, NullableFloatAccess) {
  auto f = NewField<std::optional<double>>("v", std::nullopt, {1.5, std::nullopt});
  // FloatAt has no way to report a null and gives NaN for it; NullableFloatAt keeps the two apart.
  EXPECT_TRUE(std::isnan(*f->FloatAt(1)));
  auto nf = f->NullableFloatAt(1);
  ASSERT_TRUE(nf.ok());
  EXPECT_FALSE(nf->has_value());
  // For a null the value is the zero of the plain type, and just the flag reveals it.
  auto [v, ok] = f->ConcreteAt(1);
  EXPECT_FALSE(ok);
  EXPECT_EQ(std::get<double>(v), 0.0);
  EXPECT_TRUE(f->NilAt(1));
  EXPECT_EQ(*f->FloatAt(0), 1.5);
}

TEST(Field, FloatAtByType) {
  // A null bool reads as 0, unlike the null float above, which reads as NaN.
  EXPECT_EQ(*NewField<std::optional<bool>>("", {}, {std::nullopt})->FloatAt(0), 0.0);
  // Times convert to whole milliseconds: 1001500000 ns is 1001.5 ms and gives 1001.
  EXPECT_EQ(*NewField<Time>("", {}, {Time{1001500000}})->FloatAt(0), 1001.0);
  EXPECT_EQ(*NewField<std::string>("", {}, {"2.5"})->FloatAt(0), 2.5);
  EXPECT_FALSE(NewField<std::string>("", {}, {"x"})->FloatAt(0).ok());
  EXPECT_EQ(NewField<std::string>("", {}, {""})->FloatAt(0).error().Message(), "invalid number \"\"");
  // The double nearest to this integer is 2^64, so the expected literal rounds in the same way.
  EXPECT_EQ(*NewField<uint64_t>("", {}, {18446744073709551615ull})->FloatAt(0), 18446744073709551615.0);
  EXPECT_EQ(NewField<RawJSON>("", {}, {RawJSON("1")})->FloatAt(0).error().Message(),
            "unsupported field type json.RawMessage");
}

TEST(Field, TypeChecksAndVectorOps) {
  auto f = NewField<double>("v", std::nullopt, {1.0, 2.0});
  // The element type must match exactly. An int32_t isn't widened, and an optional isn't unwrapped
  // for a plain field.
  EXPECT_THROW(f->Append(int32_t(1)), ContractViolation);
  EXPECT_THROW(f->Append(std::optional<double>(1.0)), ContractViolation);
  EXPECT_THROW(f->Set(5, 1.0), ContractViolation);
  f->Insert(2, 3.0);  // at length: appends
  EXPECT_EQ(std::get<double>(f->At(2)), 3.0);
  // Written out with try and catch so the message can be compared. The length is 3, so index 4
  // would leave a gap; FAIL reports the case where nothing is thrown.
  try {
    f->Insert(4, 1.0);
    FAIL();
  } catch (const ContractViolation& e) {
    EXPECT_STREQ(e.what(), "Invalid index; vector length should be greater or equal to that index");
  }
  f->Extend(0);
  EXPECT_EQ(f->Len(), 3u);
  EXPECT_THROW(f->Extend(-1), ContractViolation);
  // Clear drops the elements but keeps the allocated room for reuse.
  size_t cap = f->Capacity();
  f->Clear();
  EXPECT_EQ(f->Len(), 0u);
  EXPECT_EQ(f->Capacity(), cap);

  auto n = NewField<std::optional<std::string>>("s", std::nullopt, {"a", std::nullopt, "c"});
  // Starting from a, null, c: the insert gives a, b, null, c, the delete gives b, null, c, and
  // SetConcrete replaces the null with x.
  n->Insert(1, std::optional<std::string>("b"));
  n->Delete(0);
  n->SetConcrete(1, std::string("x"));
  // SetConcrete takes the bare value type even on a nullable field, so an optional is refused.
  EXPECT_THROW(n->SetConcrete(0, std::optional<std::string>("y")), ContractViolation);
  EXPECT_EQ(std::get<std::optional<std::string>>(n->At(0)), "b");
  EXPECT_EQ(std::get<std::optional<std::string>>(n->At(1)), "x");
  EXPECT_EQ(std::get<std::optional<std::string>>(n->At(2)), "c");
  // The source is the field itself, so the copy must work while its own storage grows.
  n->AppendAll(n.get());
  EXPECT_EQ(n->Len(), 6u);
  // Six elements plus nine make fifteen, so index 14 is the last of the new nulls.
  n->Extend(9);
  EXPECT_TRUE(n->NilAt(14));
}

TEST(Frame, RowLenAndNames) {
  Frame f("f", {NewField<int64_t>("a", {}, {1, 2, 3}), NewField<int64_t>("b", {}, {1, 2, 3}),
                NewField<int64_t>("c", {}, {1, 2})});
  // Field 1 agrees with field 0, so the message names field 2 as the first mismatch.
  EXPECT_EQ(f.RowLen().error().Message(), "frame has different field lengths, field 0 is len 3 but field 2 is len 2");
  Frame g("g", {NewField<int64_t>("a", {}, {1}), nullptr});
  EXPECT_EQ(g.RowLen().error().Message(), "frame's field at index 1 is nil");
  // A frame without fields has zero rows, which is not an error.
  EXPECT_EQ(*Frame("e").RowLen(), 0u);

  Frame h("h", {NewField<int64_t>("a", {}, {1}), NewField<int64_t>("b", {}, {1})});
  // The count is checked before any renaming, so the old names survive a failed call.
  EXPECT_EQ(h.SetFieldNames({"x"}).Message(),
            "can not set field names, number of names 1 does not match frame field length 2");
  EXPECT_EQ(h.Fields[0]->Name, "a");
  EXPECT_EQ(h.FieldByName("zz").second, -1);
  EXPECT_EQ(h.FieldByName("b").second, 1);
  // A row must bring exactly one value per field.
  EXPECT_THROW(h.AppendRow({int64_t(1), int64_t(2), int64_t(3)}), ContractViolation);
  h.AppendRow({int64_t(5), int64_t(6)});
  EXPECT_EQ(h.Rows(), 2u);
  EXPECT_EQ(std::get<int64_t>(h.RowCopy(1)[1]), 6);
}

TEST(Frame, EmptyCopyAndFilter) {
  Frame f("f", {NewField<int64_t>("a", Labels{{"k", "v"}}, {1, 2, 3}), NewField<std::string>("b", {}, {"x", "y", "z"})});
  f.RefID = "A";
  f.SetMeta(FrameMeta{.Type = "numeric-long"});
  f.Fields[0]->SetConfig(FieldConfig{.Unit = "s"});
  // The copy keeps names, RefID, types and labels, and drops rows, Meta and field configs.
  auto c = f.EmptyCopy();
  EXPECT_EQ(c->Name, "f");
  EXPECT_EQ(c->RefID, "A");
  EXPECT_FALSE(c->Meta);
  EXPECT_EQ(c->Fields[1]->Type(), FieldType::String);
  EXPECT_EQ(c->Fields[1]->Labels, Labels{});
  EXPECT_EQ(c->Fields[0]->Labels, (Labels{{"k", "v"}}));
  EXPECT_FALSE(c->Fields[0]->Config);
  EXPECT_EQ(*c->RowLen(), 0u);

  // The callback sees the value from field 0 and can fail, hence the Result. It keeps 1 and 3, so
  // row 1 of the new frame holds "z".
  auto odd = f.FilterRowsByField(0, [](const Value& v) -> base::Result<bool> { return std::get<int64_t>(v) % 2 == 1; });
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ((*odd)->Rows(), 2u);
  EXPECT_EQ(std::get<std::string>((*odd)->At(1, 1)), "z");
}

TEST(Labels, TextFingerprintJSON) {
  Labels l{{"b", "2"}, {"a", "1"}};
  // Labels are listed by key, not in the order they were given.
  EXPECT_EQ(l.String(), "a=1, b=2");
  EXPECT_EQ(l.ToJSON(), R"({"a":"1","b":"2"})");
  EXPECT_EQ(Labels{}.Fingerprint().value, 0xcbf29ce484222325ULL);
  EXPECT_EQ(Labels{}.Fingerprint().String(), "cbf29ce484222325");
  EXPECT_NE(l.Fingerprint(), (Labels{{"a", "1"}}.Fingerprint()));
  // Contains is a subset test, so swapping the two sides changes the answer.
  EXPECT_TRUE(l.Contains(Labels{{"a", "1"}}));
  EXPECT_FALSE((Labels{{"a", "1"}}).Contains(l));
  EXPECT_EQ((Labels{{"x", "<&>"}}).ToJSON(), R"({"x":"\u003c\u0026\u003e"})");
}

TEST(Frame, StringTable) {
  Frame f("T", {NewField<int64_t>("a", {}, {1, 2, 3}), NewField<std::optional<double>>("b", {}, {1.5, std::nullopt, 3}),
                NewField<std::string>("c", {}, {"x", "y", "z"})});
  EXPECT_EQ(f.StringTable(1, -1).error().Message(),
            "maxFields must be less than 0 (unlimited) or greather than 2, got 1");
  // The overflow marker takes up one of the columns: with a limit of 2 and 3 fields, one field is
  // shown and the marker stands for the other two. This is why a limit of 1 is refused above, and
  // negative limits mean no limit.
  auto s = f.StringTable(2, 2);
  ASSERT_TRUE(s.ok());
  EXPECT_NE(s->find("Name: T\nDimensions: 3 Fields by 3 Rows\n"), std::string::npos);
  EXPECT_NE(s->find("...+2 field..."), std::string::npos);
  auto all = *f.StringTable(-1, -1);
  EXPECT_NE(all.find("null"), std::string::npos);
  EXPECT_NE(all.find("Type: []*float64"), std::string::npos);
}

}  // namespace
}  // namespace data
