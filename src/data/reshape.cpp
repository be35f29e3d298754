/*
 * Pivots long time-series frames, where string or bool columns identify a series, into wide ones
 * with one column per value field and label combination. Frame::TimeSeriesSchema classifies the
 * columns, and LongToWide and SortWideFrameFields use it to accept or reject their input.
 * LongToWide walks the rows in ascending time, adding a wide row whenever time advances and a
 * column whenever a new series appears, while GetMissing supplies cells that no input row has set.
 * Column order is settled at the end by SortWideFrameFields.
 */
#include "data/reshape.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/format.h"

namespace data {

// Classifies in one pass: the first time field becomes the index, strings and bools become
// factors, and the rest, later time fields included, become values. Time, String, Float64 thus
// gives Long with indices 0, 1 and 2, while Time, Float64 gives Wide.
TimeSeriesSchema Frame::TimeSeriesSchema() const {
  data::TimeSeriesSchema s;
  if (Fields.empty()) return s;
  bool foundTime = false;
  for (size_t i = 0; i < Fields.size(); ++i) {
    if (!Fields[i]) continue;
    FieldType t = Fields[i]->Type();
    if (!foundTime && IsTime(t)) {
      foundTime = true;
      s.TimeIndex = i;
      s.TimeIsNullable = IsNullable(t);
      continue;
    }
    FieldType b = NonNullableType(t);
    if (b == FieldType::String || b == FieldType::Bool) s.FactorIndices.push_back(i);
    else s.ValueIndices.push_back(i);
  }
  if (!foundTime || s.ValueIndices.empty()) {
    return data::TimeSeriesSchema{TimeSeriesType::Not, foundTime ? s.TimeIndex : 0, s.TimeIsNullable,
                                  foundTime ? s.ValueIndices : std::vector<size_t>{},
                                  foundTime ? s.FactorIndices : std::vector<size_t>{}};
  }
  s.Type = s.FactorIndices.empty() ? TimeSeriesType::Wide : TimeSeriesType::Long;
  return s;
}

// Previous copies the cell at previousRow; with a negative row it acts like Null and gives null
// or, for a plain type, zero. Value converts the configured number to the field's type and fails
// for types that are not numeric.
base::Result<Value> GetMissing(const FillSetting* fill, const Field& field, long previousRow) {
  if (!fill) return base::Error::New("fill missing is disabled");
  FieldType t = field.Type();
  switch (fill->Mode) {
    case FillMode::Previous:
      if (previousRow >= 0) return field.At(size_t(previousRow));
      return IsNullable(t) ? NullValue(t) : ZeroValue(t);
    case FillMode::Null:
      return IsNullable(t) ? NullValue(t) : ZeroValue(t);
    case FillMode::Value: break;
  }
  const double v = fill->Value;
  // Integers truncate toward zero and wrap to the type's width.
  auto asInt = [&]() -> int64_t {
    if (!std::isfinite(v)) return 0;
    double tr = std::trunc(v);
    if (tr >= 9.2e18 || tr <= -9.2e18) return int64_t(uint64_t(std::fmod(tr, 18446744073709551616.0)));
    return int64_t(tr);
  };
  switch (t) {
    // The cast narrows modulo the width: a fill of 300.7 truncates to 300 and lands in a Uint8
    // field as 44.
    case FieldType::Int8: return Value(int8_t(asInt()));
    case FieldType::NullableInt8: return Value(std::optional<int8_t>(int8_t(asInt())));
    case FieldType::Int16: return Value(int16_t(asInt()));
    case FieldType::NullableInt16: return Value(std::optional<int16_t>(int16_t(asInt())));
    case FieldType::Int32: return Value(int32_t(asInt()));
    case FieldType::NullableInt32: return Value(std::optional<int32_t>(int32_t(asInt())));
    case FieldType::Int64: return Value(int64_t(asInt()));
    case FieldType::NullableInt64: return Value(std::optional<int64_t>(asInt()));
    case FieldType::Uint8: return Value(uint8_t(asInt()));
    case FieldType::NullableUint8: return Value(std::optional<uint8_t>(uint8_t(asInt())));
    case FieldType::Uint16: return Value(uint16_t(asInt()));
    case FieldType::NullableUint16: return Value(std::optional<uint16_t>(uint16_t(asInt())));
    case FieldType::Uint32: return Value(uint32_t(asInt()));
    case FieldType::NullableUint32: return Value(std::optional<uint32_t>(uint32_t(asInt())));
    case FieldType::Uint64: return Value(uint64_t(asInt()));
    case FieldType::NullableUint64: return Value(std::optional<uint64_t>(uint64_t(asInt())));
    case FieldType::Float32: return Value(float(v));
    case FieldType::NullableFloat32: return Value(std::optional<float>(float(v)));
    case FieldType::Float64: return Value(v);
    case FieldType::NullableFloat64: return Value(std::optional<double>(v));
    default: return base::Error::New("no numeric value");
  }
}

namespace {

// Turns a plain value into the optional alternative of its nullable twin.
Value toNullable(const Value& v) {
  return std::visit(
      [](const auto& x) -> Value {
        using X = std::decay_t<decltype(x)>;
        // std::string also has a value_type, so has_value is tested too; otherwise text would be
        // taken for an optional and left unwrapped.
        if constexpr (std::is_same_v<X, std::monostate>) return Value();
        else if constexpr (requires { typename X::value_type; x.has_value(); }) return Value(x);
        else return Value(std::optional<X>(x));
      },
      v);
}

}  // namespace

base::Error SortWideFrameFields(Frame& frame, const std::vector<std::string>& keys) {
  auto schema = frame.TimeSeriesSchema();
  if (schema.Type != TimeSeriesType::Wide)
    return base::Error::New("field sorting for a wide time series frame called on a series that is not a wide frame");
  FieldPtr timeField = frame.Fields[schema.TimeIndex];
  std::vector<FieldPtr> rest;
  for (size_t i = 0; i < frame.Fields.size(); ++i)
    if (i != schema.TimeIndex) rest.push_back(frame.Fields[i]);
  auto labelAt = [](const Field& f, const std::string& k) -> std::string {
    if (!f.Labels) return "";
    auto it = f.Labels->find(k);
    return it == f.Labels->end() ? "" : it->second;
  };
  // Orders by name, then unlabelled before labelled, then by the given keys in turn, or by the
  // whole label text when there are none. A missing label compares as empty text, and fields that
  // tie keep their relative order.
  std::stable_sort(rest.begin(), rest.end(), [&](const FieldPtr& a, const FieldPtr& b) {
    if (a->Name != b->Name) return a->Name < b->Name;
    bool al = a->Labels.has_value(), bl = b->Labels.has_value();
    if (al != bl) return !al;
    if (keys.empty()) {
      return (a->Labels ? a->Labels->String() : "") < (b->Labels ? b->Labels->String() : "");
    }
    for (const auto& k : keys) {
      std::string x = labelAt(*a, k), y = labelAt(*b, k);
      if (x != y) return x < y;
    }
    return false;
  });
  frame.Fields.clear();
  frame.Fields.push_back(timeField);
  frame.Fields.insert(frame.Fields.end(), rest.begin(), rest.end());
  return {};
}

base::Result<FramePtr> LongToWide(const Frame& lf, const FillSetting* fill) {
  auto schema = lf.TimeSeriesSchema();
  if (schema.Type != TimeSeriesType::Long)
    return base::Errorf("can not convert to wide series, expected long format series input but got %s series",
                        TimeSeriesTypeString(schema.Type));
  auto rl = lf.RowLen();
  if (!rl) return rl.error();
  const size_t rows = *rl;
  if (rows == 0) return base::Error::New("can not convert to wide series, input fields have no rows");

  auto wide = std::make_shared<Frame>(lf.Name);
  wide->Meta = lf.Meta;
  const Field& timeField = *lf.Fields[schema.TimeIndex];
  auto wideTime = std::make_shared<Field>(timeField.Name, std::nullopt, AnyVector(Vector<Time>()));
  wide->Fields.push_back(wideTime);

  const base::Error nullTime = base::Error::New(
      "unable to process the data to wide series because input has null time values, make sure all time values are "
      "not null");
  auto timeAt = [&](size_t row) -> std::optional<Time> {
    auto [v, ok] = timeField.ConcreteAt(row);
    if (!ok) return std::nullopt;
    return std::get<Time>(v);
  };
  // Row 0 seeds the first wide row here, so the loop below finds its time equal to lastTime and
  // adds no second row.
  auto t0 = timeAt(0);
  if (!t0) return nullTime;
  wideTime->Append(*t0);
  Time lastTime = *t0;
  long wideRow = 0;

  // Series key: (factor index, value) pairs ordered by the index's text.
  using SeriesKey = std::vector<std::pair<std::string, std::string>>;
  // Holds positions in wide->Fields, which stay valid because columns are only appended until the
  // final sort.
  std::map<std::pair<size_t, SeriesKey>, size_t> fieldFor;
  std::vector<size_t> factorOrder = schema.FactorIndices;
  // Text order puts 10 before 2; it only has to be the same for every row, so that equal factor
  // values give equal keys.
  std::sort(factorOrder.begin(), factorOrder.end(),
            [](size_t a, size_t b) { return std::to_string(a) < std::to_string(b); });
  // Previous and Null may leave a cell without a value, so plain value types are widened to their
  // nullable twins; Value mode and no fill keep the source type.
  const bool nullableWide = fill && fill->Mode != FillMode::Value;

  for (size_t row = 0; row < rows; ++row) {
    auto t = timeAt(row);
    if (!t) return nullTime;
    // Times compare by instant, so rows with equal instants but different offsets share one wide
    // row, which keeps the first offset.
    if (*t > lastTime) {
      ++wideRow;
      lastTime = *t;
      // All columns grow together to stay the same length. New cells are then filled from the row
      // before, which is already complete, so Previous can carry a value across several gaps.
      for (auto& f : wide->Fields) f->Extend(1);
      wideTime->Set(size_t(wideRow), *t);
      if (fill) {
        for (size_t i = 1; i < wide->Fields.size(); ++i) {
          auto m = GetMissing(fill, *wide->Fields[i], wideRow - 1);
          if (m) wide->Fields[i]->Set(size_t(wideRow), *m);
        }
      }
    } else if (*t < lastTime) {
      return base::Error::New(
          "unable to process the data because it is not sorted in ascending order by time, please updated your query "
          "to sort the data by time if possible");
    }

    std::map<size_t, std::string> factorValue;
    for (size_t fi : schema.FactorIndices) {
      const Field& f = *lf.Fields[fi];
      // The flag is not consulted, so a null factor cell joins the series of the plain value
      // returned with it.
      auto [v, ok] = f.ConcreteAt(row);
      if (auto* s = std::get_if<std::string>(&v)) factorValue[fi] = *s;
      else if (auto* b = std::get_if<bool>(&v)) factorValue[fi] = *b ? "true" : "false";
      else
        return base::Errorf("unexpected type, want a string or bool but got type %T for '%v'",
                            base::TypeName{ValueTypeName(v)}, ValueToString(v));
    }
    SeriesKey key;
    for (size_t fi : factorOrder) key.emplace_back(std::to_string(fi), factorValue[fi]);

    for (size_t vi : schema.ValueIndices) {
      auto it = fieldFor.find({vi, key});
      if (it == fieldFor.end()) {
        const Field& vf = *lf.Fields[vi];
        Labels labels;
        for (size_t fi : schema.FactorIndices) {
          const std::string& name = lf.Fields[fi]->Name;
          if (labels.count(name))
            return base::Errorf("duplicate key '%v' in lables: %v", name, labels.String());
          labels[name] = factorValue[fi];
        }
        FieldType ft = nullableWide ? NullableType(vf.Type()) : vf.Type();
        // The new column starts as long as the others, and with a fill its earlier rows are
        // backfilled: a series first seen at wideRow 2 fills rows 0 and 1, while row 2 is set
        // below. Under Previous the cell read is still null, so the backfill is null.
        auto nf = std::make_shared<Field>(vf.Name, std::move(labels), MakeVector(ft, size_t(wideRow) + 1));
        if (fill) {
          auto m = GetMissing(fill, *nf, wideRow - 1);
          if (m)
            for (long r = 0; r < wideRow; ++r) nf->Set(size_t(r), *m);
        }
        wide->Fields.push_back(nf);
        it = fieldFor.emplace(std::make_pair(vi, key), wide->Fields.size() - 1).first;
      }
      // A repeated time and series reaches the same cell again, so the last input row wins.
      Field& wf = *wide->Fields[it->second];
      Value v = lf.Fields[vi]->CopyAt(row);
      // A field takes only the alternative of its own code, so a plain value must be wrapped once
      // the column has been made nullable.
      if (wf.Nullable() && !lf.Fields[vi]->Nullable()) wf.Set(size_t(wideRow), toNullable(v));
      else wf.Set(size_t(wideRow), v);
    }
  }

  std::vector<std::string> keys;
  for (size_t fi : schema.FactorIndices) keys.push_back(lf.Fields[fi]->Name);
  if (auto err = SortWideFrameFields(*wide, keys)) return err;
  if (!wide->Meta) wide->Meta = std::make_shared<FrameMeta>();
  wide->Meta->Type = kFrameTypeTimeSeriesWide;
  wide->Meta->TypeVersion = kFrameTypeVersion01;
  return wide;
}

}  // namespace data
