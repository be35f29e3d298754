// The Arrow view of a frame: schema (types, nullability, metadata) plus one
// column per field. Columns refer to the frame's own storage, so building a
// table copies no rows; the frame must outlive the table.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "data/frame.h"

namespace data::arrow {

enum class TypeId { Int, FloatingPoint, Utf8, Binary, Bool, Timestamp };

struct DataType {
  TypeId id = TypeId::Int;
  int bitWidth = 0;       // Int
  bool isSigned = false;  // Int
  int precision = 0;      // FloatingPoint: 1 single, 2 double
  std::string Name() const;  // "int64", "float64", "utf8", "binary", "bool", "timestamp[ns]"
  bool operator==(const DataType&) const = default;
};

// Key/value pairs, keys in ascending byte order.
using Metadata = std::vector<std::pair<std::string, std::string>>;

struct Field {
  std::string name;
  DataType type;
  bool nullable = false;
  Metadata metadata;
  bool operator==(const Field&) const = default;
};

struct Schema {
  std::vector<Field> fields;
  Metadata metadata;
  bool operator==(const Schema&) const = default;
};

struct Column {
  const data::Field* field = nullptr;
  int64_t length = 0;
  int64_t nullCount = 0;
};

struct Table {
  Schema schema;
  std::vector<Column> columns;
  int64_t numRows = 0;
};

// The Arrow type of a field type (nullable twins share it).
DataType ArrowTypeOf(FieldType t);

// The IPC file bytes of a table: magic, schema message, one record batch
// when it has rows, footer, magic. Written into out (replacing it).
base::Error WriteIPCFile(const Table& table, std::string& out);

}  // namespace data::arrow

namespace data {
// Checks the frame (RowLen) and builds its Arrow schema and columns.
base::Result<arrow::Table> FrameToArrowTable(const Frame& frame);
// The same into an existing table, reusing the storage of its elements.
base::Error FillArrowTable(const Frame& frame, arrow::Table& t);
// Like Frame::MarshalArrow but reuses out's storage.
base::Error MarshalArrowTo(const Frame& frame, std::string& out);
}  // namespace data
