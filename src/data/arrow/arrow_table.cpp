/*
 * Describes a data frame as an Arrow table: a schema with types and key/value metadata, plus one
 * column record per field. FrameToArrowTable fills a fresh table, while FillArrowTable can also
 * refill an existing one. Columns point at the frame's fields instead of copying their values, so
 * the frame must outlive any use of the table.
 */
#include "data/arrow/arrow_table.h"

#include "data/json_out.h"

namespace data::arrow {

std::string DataType::Name() const {
  switch (id) {
    // For example, 16 bits unsigned gives "uint16".
    case TypeId::Int: return std::string(isSigned ? "int" : "uint") + std::to_string(bitWidth);
    case TypeId::FloatingPoint: return precision == 1 ? "float32" : "float64";
    case TypeId::Utf8: return "utf8";
    case TypeId::Binary: return "binary";
    case TypeId::Bool: return "bool";
    case TypeId::Timestamp: return "timestamp[ns]";
  }
  return "";
}

DataType ArrowTypeOf(FieldType t) {
  // Nullability is dropped here, so a nullable type maps like its plain one; FillArrowTable
  // records it separately in the field.
  switch (NonNullableType(t)) {
    case FieldType::Int8: return {TypeId::Int, 8, true, 0};
    case FieldType::Int16: return {TypeId::Int, 16, true, 0};
    case FieldType::Int32: return {TypeId::Int, 32, true, 0};
    case FieldType::Int64: return {TypeId::Int, 64, true, 0};
    case FieldType::Uint8: return {TypeId::Int, 8, false, 0};
    case FieldType::Uint16: return {TypeId::Int, 16, false, 0};
    case FieldType::Uint32: return {TypeId::Int, 32, false, 0};
    case FieldType::Uint64: return {TypeId::Int, 64, false, 0};
    case FieldType::Float32: return {TypeId::FloatingPoint, 0, false, 1};
    case FieldType::Float64: return {TypeId::FloatingPoint, 0, false, 2};
    case FieldType::String: return {TypeId::Utf8, 0, false, 0};
    case FieldType::Bool: return {TypeId::Bool, 0, false, 0};
    case FieldType::Time: return {TypeId::Timestamp, 0, false, 0};
    case FieldType::JSON: return {TypeId::Binary, 0, false, 0};
    // Same Arrow type as Uint16, so the type alone cannot tell the two apart.
    case FieldType::Enum: return {TypeId::Int, 16, false, 0};
    default: break;
  }
  return {};
}

}  // namespace data::arrow

namespace data {

// If marshalling the config or meta fails, t is left partly refilled, possibly with column
// pointers from an earlier frame, so it must not be used after an error.
base::Error FillArrowTable(const Frame& frame, arrow::Table& t) {
  auto rows = frame.RowLen();
  if (!rows) return rows.error();
  t.numRows = int64_t(*rows);
  // Elements are kept and overwritten, so a table refilled for a frame of
  // the same shape reuses its strings' and metadata lists' storage.
  t.schema.fields.resize(frame.Fields.size());
  t.columns.resize(frame.Fields.size());
  for (size_t i = 0; i < frame.Fields.size(); ++i) {
    const auto& f = frame.Fields[i];
    arrow::Field& af = t.schema.fields[i];
    af.name = f->Name;
    af.type = arrow::ArrowTypeOf(f->Type());
    af.nullable = f->Nullable();
    // The entries are appended below, so a refilled table would otherwise collect duplicate keys.
    af.metadata.clear();
    // Keys in ascending order: config, labels, tstype.
    if (f->Config) {
      auto c = MarshalFieldConfig(*f->Config);
      if (!c) return c.error();
      af.metadata.emplace_back("config", std::move(*c));
    }
    if (f->Labels) af.metadata.emplace_back("labels", f->Labels->ToJSON());
    af.metadata.emplace_back("tstype", std::string(TypeScriptType(f->Type())));

    arrow::Column& col = t.columns[i];
    col.field = f.get();
    col.length = int64_t(f->Len());
    // Resets a reused column; types that cannot hold nulls skip the count below and keep this
    // zero.
    col.nullCount = 0;
    std::visit(
        [&](const auto& v) {
          // Decided at compile time, so vector types that are not nullable need no NullCount.
          if constexpr (std::decay_t<decltype(v)>::kNullable) col.nullCount = int64_t(v.NullCount());
        },
        f->Vec());
  }
  // Keys in ascending order: meta, name, refId.
  t.schema.metadata.clear();
  if (frame.Meta) {
    auto m = MarshalFrameMeta(*frame.Meta);
    if (!m) return m.error();
    t.schema.metadata.emplace_back("meta", std::move(*m));
  }
  // Name and refId are written even when empty, while meta appears only if the frame has it.
  t.schema.metadata.emplace_back("name", frame.Name);
  t.schema.metadata.emplace_back("refId", frame.RefID);
  return {};
}

base::Result<arrow::Table> FrameToArrowTable(const Frame& frame) {
  arrow::Table t;
  // A set error converts to a failed Result; a nil one would make that constructor throw.
  if (auto err = FillArrowTable(frame, t)) return err;
  return t;
}

}  // namespace data
