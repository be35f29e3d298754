// A frame: a named table of equal-length fields, the query's reference id
// and optional metadata.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "data/field.h"
#include "data/frame_meta.h"

namespace data {

class Frame;
using FramePtr = std::shared_ptr<Frame>;
using Frames = std::vector<FramePtr>;

// What a frame's JSON document holds; the enumerators keep the names the
// wire documentation gives them, so the enumeration is not scoped.
enum FrameInclude : int { FrameIncludeAll = 1, FrameIncludeDataOnly = 2, FrameIncludeSchemaOnly = 3 };

enum class TimeSeriesType : int { Not = 0, Long = 1, Wide = 2 };
std::string TimeSeriesTypeString(TimeSeriesType t);  // "not", "long", "wide"

struct TimeSeriesSchema {
  TimeSeriesType Type = TimeSeriesType::Not;
  size_t TimeIndex = 0;
  bool TimeIsNullable = false;
  std::vector<size_t> ValueIndices;
  std::vector<size_t> FactorIndices;
};

class Frame {
 public:
  std::string Name;
  std::vector<FieldPtr> Fields;
  std::string RefID;
  std::shared_ptr<FrameMeta> Meta;

  Frame() = default;
  explicit Frame(std::string name, std::vector<FieldPtr> fields = {})
      : Name(std::move(name)), Fields(std::move(fields)) {}

  // Row operations over all fields in order; more values than fields throws.
  void AppendRow(const std::vector<Value>& values);
  void InsertRow(size_t i, const std::vector<Value>& values);
  void SetRow(size_t i, const std::vector<Value>& values);
  void DeleteRow(size_t i);
  void Extend(long n);
  void SetRowCapacity(long n);
  void Clear();
  std::vector<Value> RowCopy(size_t i) const;

  // Cell access by (field index, row).
  Value At(size_t field, size_t row) const { return fieldAt(field).At(row); }
  bool NilAt(size_t field, size_t row) const { return fieldAt(field).NilAt(row); }
  Value CopyAt(size_t field, size_t row) const { return fieldAt(field).CopyAt(row); }
  void Set(size_t field, size_t row, const Value& v) { fieldAt(field).Set(row, v); }
  void SetConcrete(size_t field, size_t row, const Value& v) { fieldAt(field).SetConcrete(row, v); }
  std::pair<Value, bool> ConcreteAt(size_t field, size_t row) const { return fieldAt(field).ConcreteAt(row); }
  base::Result<double> FloatAt(size_t field, size_t row) const { return fieldAt(field).FloatAt(row); }

  // Length of the first field; 0 without fields or storage.
  size_t Rows() const;
  // Checks every field is present and all have the same length.
  base::Result<size_t> RowLen() const;
  // Same Name and RefID, no Meta, empty fields of the same types, names and
  // (copied, always present) labels, no config.
  FramePtr EmptyCopy() const;
  base::Result<FramePtr> FilterRowsByField(
      size_t fieldIdx, const std::function<base::Result<bool>(const Value&)>& pred) const;
  std::vector<size_t> TypeIndices(const std::vector<FieldType>& types) const;
  // (field, index) of the first field named name, or (nullptr, -1).
  std::pair<FieldPtr, int> FieldByName(std::string_view name) const;
  base::Error SetFieldNames(const std::vector<std::string>& names);
  Frame& SetMeta(std::shared_ptr<FrameMeta> m) { Meta = std::move(m); return *this; }
  Frame& SetMeta(FrameMeta m) { Meta = std::make_shared<FrameMeta>(std::move(m)); return *this; }
  Frame& SetRefID(std::string id) { RefID = std::move(id); return *this; }
  void AppendNotices(const std::vector<Notice>& notices);
  std::pair<FrameType, FrameTypeVersion> TypeInfo() const;
  // Diagnostic text table; maxFields <= 0 or maxRows < 0 mean unlimited.
  base::Result<std::string> StringTable(int maxFields, int maxRows) const;

  data::TimeSeriesSchema TimeSeriesSchema() const;

  // Encodings (arrow/arrow_writer.cpp, frame_json_write.cpp, frame_json_read.cpp).
  base::Result<std::string> MarshalArrow() const;
  base::Result<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view json);

  // Same name, ref id, meta and fields.
  friend bool operator==(const Frame& a, const Frame& b);

 private:
  Field& fieldAt(size_t i) const;
};

template <class... F>
FramePtr NewFrame(std::string name, F... fields) {
  return std::make_shared<Frame>(std::move(name), std::vector<FieldPtr>{std::move(fields)...});
}

// One Arrow IPC file per frame; an absent frame fails with
// "frame can not be nil"; no partial list on error.
base::Result<std::vector<std::string>> MarshalArrow(const Frames& frames);
// Frame JSON with schema and/or data.
base::Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include);
// "[frame1,frame2]".
base::Result<std::string> MarshalJSON(const Frames& frames);
base::Result<Frames> UnmarshalFramesJSON(std::string_view json);

}  // namespace data
