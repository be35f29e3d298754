// Frame JSON writer: schema and column-wise values written straight into
// one buffer; NaN/Inf and sub-millisecond parts go to side tables that are
// only allocated when a value needs them.
#include <cmath>
#include <memory>

#include "base/format.h"
#include "data/frame.h"
#include "data/json_check.h"
#include "data/frame_json.h"
#include "data/json_out.h"

namespace data {
namespace {

// Row numbers of the non-finite cells of one float field, split by kind. Rows are visited in
// ascending order, so each list comes out sorted. The cell itself is written as null, and these
// lists are what lets a reader restore it.
struct Entities {
  std::vector<size_t> nan, inf, negInf;
};

// Both vectors are indexed by field position and must be sized to the field count before the first
// cell is written; a null slot means that field had nothing to record. The flags spare a second
// scan when deciding whether the extra keys appear.
struct SideTables {
  std::vector<std::unique_ptr<Entities>> entities;        // per field, lazily
  std::vector<std::unique_ptr<std::vector<int64_t>>> nanos;  // per field, lazily
  bool anyEntity = false;
  bool anyNanos = false;
};

void writeSchema(JsonOut& out, const Frame& f) {
  out.Raw("{");
  bool first = true;
  // Name, refId and meta may each be absent, so the comma depends on whether a key was already
  // written, not on position. With all three absent the object starts directly at "fields".
  auto key = [&](std::string_view k) {
    if (!first) out.Raw(',');
    first = false;
    out.Key(k);
  };
  if (!f.Name.empty()) { key("name"); out.String(f.Name); }
  if (!f.RefID.empty()) { key("refId"); out.String(f.RefID); }
  if (f.Meta) { key("meta"); WriteFrameMeta(out, *f.Meta); }
  key("fields");
  out.Raw('[');
  for (size_t i = 0; i < f.Fields.size(); ++i) {
    if (i) out.Raw(',');
    const Field& fd = *f.Fields[i];
    out.Raw('{');
    // The comma can be written right here because "type" always follows.
    if (!fd.Name.empty()) { out.Key("name"); out.String(fd.Name); out.Raw(','); }
    out.Key("type");
    out.String(TypeScriptType(fd.Type()));
    out.Raw(",\"typeInfo\":{\"frame\":");
    // Nullability is stripped from the item type and reported by the separate "nullable" flag,
    // which is left out when false.
    out.String(ItemTypeString(NonNullableType(fd.Type())));
    if (fd.Nullable()) out.Raw(",\"nullable\":true");
    out.Raw('}');
    if (fd.Labels) { out.Raw(",\"labels\":"); WriteLabels(out, &*fd.Labels); }
    if (fd.Config) { out.Raw(",\"config\":"); WriteFieldConfig(out, *fd.Config); }
    out.Raw('}');
  }
  out.Raw("]}");
}

// Writes one non-null cell, with the branch picked at compile time from the element type. Each
// call has to emit exactly one JSON value, since the caller has already placed the comma; row and
// fieldIdx matter only for cells that also leave a side table entry.
template <class T>
void writePlain(JsonOut& out, const T& v, size_t row, size_t fieldIdx, size_t rows, SideTables& side) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isfinite(v)) {
      // Widened to double, 0.1f is 0.10000000149011612, so floats have a writer of their own.
      if constexpr (std::is_same_v<T, float>) out.Float32(v);
      else out.Float64(v);
      return;
    }
    // JSON has no literal for NaN or the infinities; the null keeps the column's length and the
    // row number records which one it was.
    out.Null();
    auto& e = side.entities[fieldIdx];
    if (!e) e = std::make_unique<Entities>();
    side.anyEntity = true;
    // NaN has to be tested first: it fails v > 0 and would otherwise land in negInf.
    if (std::isnan(v)) e->nan.push_back(row);
    else if (v > 0) e->inf.push_back(row);
    else e->negInf.push_back(row);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.String(v);
  } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                       std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
    out.Uint(v);
  } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
    out.Uint(uint16_t(v));
  } else if constexpr (std::is_integral_v<T>) {
    out.Int(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    int64_t ms = v.UnixMilli();
    out.Int(ms);
    // The remainder of the floor division, without forming ms * 1000000
    // (which leaves the 64-bit range near its ends).
    int64_t rem = v.nanos % 1000000;
    // The % operator keeps the sign of its left side. One nanosecond before the epoch gives -1,
    // raised here to 999999; together with a floored ms of -1 that adds up to -1 ns again.
    if (rem < 0) rem += 1000000;
    if (rem != 0) {
      auto& n = side.nanos[fieldIdx];
      // Allocated at full column length and filled with zeros, so rows without a remainder, before
      // or after this one, read as 0.
      if (!n) n = std::make_unique<std::vector<int64_t>>(rows, 0);
      side.anyNanos = true;
      (*n)[row] = rem;
    }
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    // The bytes are copied unescaped, so one malformed cell would spoil the whole document. Empty
    // or invalid text becomes null instead.
    if (!v.bytes.empty() && IsValidJSONValue(v.bytes)) out.Raw(v.bytes);
    else out.Null();
  }
}

// The visit fixes the element type once for the whole column. Cells are indexed without a bounds
// check, so rows must not exceed the length of any field's vector.
void writeValues(JsonOut& out, const Field& f, size_t fieldIdx, size_t rows, SideTables& side) {
  out.Raw('[');
  std::visit(
      [&](const auto& vec) {
        using V = std::decay_t<decltype(vec)>;
        using T = typename V::element_type;
        const auto& vals = vec.Values();
        for (size_t i = 0; i < rows; ++i) {
          if (i) out.Raw(',');
          if constexpr (V::kNullable) {
            // Leaving before the stored value is looked at keeps a null cell out of the side
            // tables, even if NaN lies beneath it.
            if (!vec.Validity().Get(i)) { out.Null(); continue; }
          }
          if constexpr (std::is_same_v<T, bool>) out.Bool(vals[i] != 0);
          else writePlain<T>(out, vals[i], i, fieldIdx, rows, side);
        }
      },
      f.Vec());
  out.Raw(']');
}

void writeIndexList(JsonOut& out, const std::vector<size_t>& v) {
  out.Raw('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.Raw(',');
    out.Uint(v[i]);
  }
  out.Raw(']');
}

// Values must be written first, because that pass fills the side tables the later keys are built
// from. A float column 1.5, NaN, 2, -Inf gives values [1.5,null,2,null] and the entity object
// {"NaN":[1],"NegInf":[3]}.
void writeData(JsonOut& out, const Frame& f, size_t rows) {
  SideTables side;
  side.entities.resize(f.Fields.size());
  side.nanos.resize(f.Fields.size());
  out.Raw("{\"values\":[");
  for (size_t i = 0; i < f.Fields.size(); ++i) {
    if (i) out.Raw(',');
    writeValues(out, *f.Fields[i], i, rows, side);
  }
  out.Raw(']');
  if (side.anyEntity) {
    out.Raw(",\"entities\":[");
    for (size_t i = 0; i < f.Fields.size(); ++i) {
      if (i) out.Raw(',');
      const auto& e = side.entities[i];
      // Entries are matched to fields by position, so a field without entities still needs a
      // placeholder.
      if (!e) { out.Null(); continue; }
      out.Raw('{');
      bool first = true;
      auto list = [&](const char* k, const std::vector<size_t>& v) {
        if (v.empty()) return;
        if (!first) out.Raw(',');
        first = false;
        out.Key(k);
        writeIndexList(out, v);
      };
      list("NaN", e->nan);
      list("Inf", e->inf);
      list("NegInf", e->negInf);
      out.Raw('}');
    }
    out.Raw(']');
  }
  if (side.anyNanos) {
    out.Raw(",\"nanos\":[");
    for (size_t i = 0; i < f.Fields.size(); ++i) {
      if (i) out.Raw(',');
      const auto& n = side.nanos[i];
      // Same positional rule as for entities; a field that has a table writes one number per row,
      // zeros included.
      if (!n) { out.Null(); continue; }
      out.Raw('[');
      for (size_t r = 0; r < n->size(); ++r) {
        if (r) out.Raw(',');
        out.Int((*n)[r]);
      }
      out.Raw(']');
    }
    out.Raw(']');
  }
  out.Raw('}');
}

// Close to the real output size, so the buffer rarely has to move.
size_t estimateSize(const Frame& f, size_t rows) {
  // Flat allowances for keys and schema text. Names, labels, config and meta are not measured, so
  // the sum is a guess and not an upper bound.
  size_t n = 512;
  for (const auto& fd : f.Fields) {
    n += 256;
    std::visit(
        [&](const auto& v) {
          using T = typename std::decay_t<decltype(v)>::element_type;
          if constexpr (std::is_same_v<T, std::string>) {
            // Two quotes and a comma per string; escapes are not counted.
            for (const auto& s : v.Values()) n += s.size() + 3;
          } else if constexpr (std::is_same_v<T, RawJSON>) {
            for (const auto& s : v.Values()) n += s.bytes.size() + 1;
          } else if constexpr (std::is_floating_point_v<T>) {
            n += rows * 20;
          } else if constexpr (std::is_same_v<T, Time>) {
            n += rows * 15;
          } else if constexpr (std::is_same_v<T, bool>) {
            n += rows * 6;
          } else {
            // A rough width from the type size: uint8_t gets 4, enough for 255 and its comma, and
            // int64_t gets 18.
            n += rows * (sizeof(T) * 2 + 2);
          }
        },
        fd->Vec());
  }
  return n;
}

}  // namespace

// Appends one frame object to whatever out already holds. Row count and field pointers are checked
// before the first byte is written, so those errors leave out unchanged.
base::Error WriteFrameJSON(JsonOut& out, const Frame& frame, FrameInclude include) {
  bool schema = include == FrameIncludeAll || include == FrameIncludeSchemaOnly;
  bool data = include == FrameIncludeAll || include == FrameIncludeDataOnly;
  size_t rows = 0;
  if (data) {
    auto rl = frame.RowLen();
    if (!rl) return rl.error();
    rows = *rl;
  } else {
    // RowLen is not called when only the schema is wanted, so null fields are looked for here,
    // before they are dereferenced below.
    for (size_t i = 0; i < frame.Fields.size(); ++i)
      if (!frame.Fields[i]) return base::Errorf("frame's field at index %v is nil", i);
  }
  // Non-zero when earlier frames share the buffer. Reserve is given a total size, hence the
  // addition.
  size_t start = out.size();
  out.Reserve(start + estimateSize(frame, rows));
  out.Raw('{');
  if (schema) {
    out.Raw("\"schema\":");
    writeSchema(out, frame);
  }
  if (data) {
    if (schema) out.Raw(',');
    out.Raw("\"data\":");
    writeData(out, frame, rows);
  }
  out.Raw('}');
  // The helpers return nothing; a failure while writing is held in out and checked once at the
  // end. Cutting back to start removes this frame's partial text and keeps what came before it.
  if (out.Err()) {
    out.Truncate(start);
    return out.Err();
  }
  return {};
}

base::Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include) {
  JsonOut out;
  if (auto err = WriteFrameJSON(out, frame, include)) return err;
  return out.Take();
}

base::Result<std::string> Frame::MarshalJSON() const { return FrameToJSON(*this, FrameIncludeAll); }

// A null frame becomes a null element, so positions in the array match the input. The first frame
// that fails abandons the whole array.
base::Result<std::string> MarshalJSON(const Frames& frames) {
  JsonOut out;
  out.Raw('[');
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i) out.Raw(',');
    if (!frames[i]) { out.Null(); continue; }
    if (auto err = WriteFrameJSON(out, *frames[i], FrameIncludeAll)) return err;
  }
  out.Raw(']');
  return out.Take();
}

}  // namespace data
