// Frame JSON reader: schema first, then column values, NaN/Inf entities
// and nanosecond offsets. Malformed input is a returned error.
#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "data/frame.h"
#include "data/json_in.h"

namespace data {
namespace {

using simdjson::dom::array;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Integer text with a base prefix (0x, 0o, 0b, leading 0) and underscores
// between digits.
bool parseIntText(std::string_view s, bool allowSign, __int128& out) {
  // The sign comes off first so that a base prefix can follow it: "-0x10" gives -16. With
  // allowSign false a minus is refused, but a plus still passes.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (!allowSign && s[0] == '-') return false;
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // Each prefix needs at least one character after it. A bare "0x" falls through to the
  // leading-zero case and fails there on the x, "017" reads as octal 15, and a lone "0" stays
  // decimal.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) { base = 16; s.remove_prefix(2); }
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) { base = 8; s.remove_prefix(2); }
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) { base = 2; s.remove_prefix(2); }
  else if (s.size() > 1 && s[0] == '0') { base = 8; s.remove_prefix(1); }
  if (s.empty()) return false;
  __int128 v = 0;
  // An underscore must have a digit on both sides: "1_000" gives 1000, while "_1", "1__0" and "1_"
  // fail.
  bool lastDigit = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!lastDigit || i + 1 == s.size()) return false;
      lastDigit = false;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // The letter tests above ignore the base; this one refuses "1a" in decimal and "08" in octal.
    if (d >= base) return false;
    v = v * base + d;
    // Stops long before the 128-bit accumulator could overflow. The value 2^64 itself still
    // passes, which is why toInt tests the exact limit for uint64.
    if (v > (__int128(1) << 64)) return false;
    lastDigit = true;
  }
  out = neg ? -v : v;
  return true;
}

bool parseFloatText(std::string_view s, double& out) {
  // from_chars does not accept a leading plus, so it is removed by hand.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up: "1.5x" parses as 1.5 but leaves a character over and is
  // refused. In that case out has already been written, so use it only after a true result.
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

// Gives a string column its text for whatever kind of value arrives. Strings lose their quotes and
// scalars print their value, while objects and arrays become compact JSON.
std::string defaultText(JsonElem e) {
  switch (e.type()) {
    case element_type::STRING: return std::string(e.get_string().value());
    case element_type::BOOL: return e.get_bool().value() ? "true" : "false";
    case element_type::INT64: return std::to_string(e.get_int64().value());
    case element_type::UINT64: return std::to_string(e.get_uint64().value());
    case element_type::DOUBLE: return base::FormatFloat(e.get_double().value());
    default: return simdjson::minify(e);
  }
}

// Converts according to the kind the parser gave the element, with integer text accepted beside
// numbers. Refused input breaks out of the switch, so every failure ends at the one error below
// it.
template <class T>
base::Result<T> toInt(JsonElem e) {
  switch (e.type()) {
    case element_type::INT64: return T(e.get_int64().value());
    case element_type::UINT64: return T(e.get_uint64().value());
    case element_type::DOUBLE: {
      double d = e.get_double().value();
      // Non-finite values and magnitudes above 1.8e19 become the conversion error.
      if (!std::isfinite(d) || std::fabs(d) > 1.8e19) break;
      // The sign picks the 64-bit type to cast through, so 1e19, which is above the int64 maximum,
      // still fits a uint64 column. The fraction is cut off: 2.9 gives 2 and -2.9 gives -2.
      return d < 0 ? T(int64_t(d)) : T(uint64_t(d));
    }
    case element_type::STRING: {
      __int128 v;
      if (!parseIntText(e.get_string().value(), true, v)) break;
      // An unsigned 64-bit column takes texts of unsigned integers only:
      // "-1" is not 18446744073709551615.
      if constexpr (std::is_same_v<T, uint64_t>)
        if (v < 0 || v > static_cast<__int128>(std::numeric_limits<uint64_t>::max())) break;
      return T(v);
    }
    default: break;
  }
  return base::Errorf("unable to convert int64 in json [%T]", base::TypeName{JsonKindName(e)});
}

template <class T>
base::Result<T> toFloat(JsonElem e) {
  // get_double also converts elements stored as integers, so 3 and 3.0 read alike.
  if (e.is_number()) return T(e.get_double().value());
  if (e.is_string()) {
    // Numbers written as text are taken too, and from_chars also understands "nan" and "inf" in
    // either case.
    double d;
    if (parseFloatText(e.get_string().value(), d)) return T(d);
  }
  return base::Errorf("unable to convert float64 in json [%T]", base::TypeName{JsonKindName(e)});
}

// One non-null entry converted to the element type T.
template <class T>
base::Result<T> convert(JsonElem e) {
  if constexpr (std::is_same_v<T, std::string>) {
    return defaultText(e);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (e.is_bool()) return bool(e.get_bool().value());
    return base::Errorf("unable to convert bool in json [%T]", base::TypeName{JsonKindName(e)});
  } else if constexpr (std::is_floating_point_v<T>) {
    return toFloat<T>(e);
  } else if constexpr (std::is_same_v<T, Time>) {
    // An instant is nanoseconds in 64 bits: milliseconds beyond that range
    // cannot be held.
    constexpr int64_t kMaxMilli = std::numeric_limits<int64_t>::max() / 1000000;
    // Whole numbers are Unix milliseconds and stay in integer arithmetic, so no precision is lost.
    // kMaxMilli works out at 9223372036854.
    if (e.is_int64()) {
      int64_t ms = e.get_int64().value();
      if (ms > kMaxMilli || ms < -kMaxMilli) return base::Error::New("error reading time: out of range");
      return Time::FromUnixMilli(ms);
    }
    if (e.is_number()) {
      // Other numbers may carry a fraction of a millisecond: 1.5 becomes 1500000 nanoseconds.
      double ns = e.get_double().value() * 1e6;
      // Phrased as a negated in-range test so that NaN would fail as well. The limits lie just
      // inside the int64 range, which keeps the cast below defined.
      if (!(ns > -9.2e18 && ns < 9.2e18)) return base::Error::New("error reading time: out of range");
      return Time{int64_t(ns), 0};
    }
    return base::Error::New("error reading time");
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return RawJSON(simdjson::minify(e));
  } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
    auto r = toInt<uint16_t>(e);
    if (!r) return r.error();
    return EnumItemIndex(*r);
  } else {
    return toInt<T>(e);
  }
}

std::string readerName(FieldType t) {
  std::string s(ItemTypeString(t));
  std::string out = "read";
  if (IsNullable(t)) { out += "Nullable"; s = s.substr(1); }
  for (char& c : s) if (c == '.') c = '_';
  if (!s.empty()) s[0] = char(std::toupper(static_cast<unsigned char>(s[0])));
  return out + s + "Json";
}

// Appends one JSON array to a field. The first column reports its length through rows, and each
// later column has to match it, which keeps the filled columns equally long.
base::Error readColumn(Field& f, JsonElem col, bool first, size_t& rows) {
  if (!col.is_array()) return base::Errorf("%s: expected array", readerName(f.Type()));
  array a = ArrayOf(col);
  size_t n = a.size();
  // Lengths are compared before the first append, so a column of the wrong length leaves its field
  // as it was.
  if (!first) {
    if (n < rows) return base::Errorf("%s: expected array", readerName(f.Type()));
    if (n > rows) return base::Errorf("%s: expected close array", readerName(f.Type()));
  }
  base::Error err;
  // The visit resolves the storage type once per column, and the loop then works on a concrete
  // vector with element type T.
  std::visit(
      [&](auto& vec) {
        using V = std::decay_t<decltype(vec)>;
        using T = typename V::element_type;
        vec.Grow(long(n));
        for (auto e : a) {
          if (e.is_null()) {
            // A null in a non-nullable column is stored as the default value, e.g. 0 or empty
            // text. Skipping it would move the later values up a row.
            if constexpr (V::kNullable) vec.AppendNull();
            else vec.Append(T());
            continue;
          }
          auto r = convert<T>(e);
          // This return leaves just the lambda; err carries the failure out to the test after the
          // visit.
          if (!r) { err = r.error(); return; }
          vec.Append(std::move(*r));
        }
      },
      f.MutableVec());
  if (err) return err;
  if (first) rows = n;
  return {};
}

// Writes back the float values that JSON numbers cannot express. Element i belongs to field i and
// maps a kind to row indices: [null,{"NegInf":[2]}] sets row 2 of field 1 to minus infinity. The
// cells must already exist, so the column values have to be read first.
base::Error readEntities(Frame& frame, JsonElem e) {
  if (!e.is_array()) return base::Error::New("entities: expected array");
  size_t i = 0;
  for (auto fe : ArrayOf(e)) {
    // Advances before the null test, so a skipped element still counts as a field position.
    size_t fi = i++;
    if (fe.is_null()) continue;
    if (!fe.is_object()) return base::Error::New("entities: expected object or null");
    if (fi >= frame.Fields.size()) return base::Errorf("entities: no field at index %d", fi);
    Field& f = *frame.Fields[fi];
    FieldType base = NonNullableType(f.Type());
    if (base != FieldType::Float32 && base != FieldType::Float64)
      return base::Errorf("entities: field %d of type %s can not hold a float", fi, FieldTypeString(f.Type()));
    for (auto [k, rowsElem] : ObjectOf(fe)) {
      // Keys other than "Inf" and "NegInf" select NaN.
      double v = k == "Inf" ? INFINITY : k == "NegInf" ? -INFINITY : NAN;
      if (rowsElem.is_null()) continue;
      if (!rowsElem.is_array()) return base::Error::New("entities: expected array of row indices");
      for (auto r : ArrayOf(rowsElem)) {
        if (!r.is_int64() && !r.is_uint64()) return base::Error::New("entities: expected a row index");
        // An unsigned index above the int64 maximum turns negative in this cast and is caught by
        // the range test that follows.
        int64_t row = r.is_int64() ? r.get_int64().value() : int64_t(r.get_uint64().value());
        if (row < 0 || size_t(row) >= f.Len())
          return base::Errorf("entities: row %d out of range for field %d", row, fi);
        // Each case builds the value in the column's own element type, wrapped in an optional for
        // nullable columns. Other types were refused above, so the default case is *float64.
        switch (f.Type()) {
          case FieldType::Float32: f.Set(size_t(row), float(v)); break;
          case FieldType::NullableFloat32: f.Set(size_t(row), std::optional<float>(float(v))); break;
          case FieldType::Float64: f.Set(size_t(row), v); break;
          default: f.Set(size_t(row), std::optional<double>(v)); break;
        }
      }
    }
  }
  return {};
}

// Adds the nanoseconds that the millisecond values could not carry. Element i belongs to field i
// and is null or a list with one offset per row: a cell read as 1500 ms with offset 250 ends at
// 1500000250 ns. A list shorter than the column leaves the remaining rows as they were read.
base::Error readNanos(Frame& frame, JsonElem e) {
  if (!e.is_array()) return base::Error::New("nanos: expected array");
  size_t i = 0;
  for (auto fe : ArrayOf(e)) {
    size_t fi = i++;
    if (fe.is_null()) continue;
    if (!fe.is_array()) return base::Error::New("nanos: expected array or null");
    // The bounds test has to come first, since the type test dereferences the field.
    if (fi >= frame.Fields.size() || !IsTime(frame.Fields[fi]->Type()))
      return base::Errorf("nanos: field %d is not a time field", fi);
    Field& f = *frame.Fields[fi];
    size_t row = 0;
    for (auto x : ArrayOf(fe)) {
      if (row >= f.Len()) return base::Errorf("nanos: more offsets than rows in field %d", fi);
      if (!x.is_int64()) return base::Error::New("nanos: expected integer");
      int64_t ns = x.get_int64().value();
      // The builtin reports signed overflow, which plain addition would leave undefined. Both
      // callers shift a copy and return before Put on error, so the stored time stays as it was.
      auto shifted = [&](Time& t) {
        if (__builtin_add_overflow(t.nanos, ns, &t.nanos))
          return base::Errorf("nanos: offset out of range in field %d", fi);
        return base::Error();
      };
      if (auto* v = f.StorageIf<Vector<Time>>()) {
        Time t = v->Get(row);
        if (auto err = shifted(t)) return err;
        v->Put(row, t);
      } else if (auto* nv = f.StorageIf<NullableVector<Time>>()) {
        // A null cell uses up its offset without effect, which keeps the later offsets on their
        // own rows.
        if (auto t = nv->Get(row)) {
          if (auto err = shifted(*t)) return err;
          nv->Put(row, t);
        }
      }
      ++row;
    }
  }
  return {};
}

// Fills the columns as soon as "values" is met but only remembers the two side tables, because
// they modify cells that must be there first. Unlike in the schema, an unknown key is an error
// here.
base::Error readData(Frame& frame, JsonElem d) {
  if (!d.is_object()) return base::Error::New("data: expected object");
  object o = ObjectOf(d);
  std::optional<JsonElem> entities, nanos;
  bool haveValues = false;
  for (auto [k, v] : o) {
    if (k == "values") {
      if (!v.is_array()) return base::Error::New("values: expected array");
      array cols = ArrayOf(v);
      // Columns are created by the schema, so values that arrive before it have nowhere to go. An
      // empty list is let through.
      if (frame.Fields.empty() && cols.size() > 0)
        return base::Error::New("fields is nil, malformed key order or frame without schema");
      // Fewer arrays than fields is accepted; the fields left over receive no rows.
      if (cols.size() > frame.Fields.size())
        return base::Errorf("values: %d value arrays for %d fields", cols.size(), frame.Fields.size());
      size_t rows = 0, idx = 0;
      for (auto col : cols) {
        // Index 0 marks the column whose length the others are held to.
        if (auto err = readColumn(*frame.Fields[idx], col, idx == 0, rows)) return err;
        ++idx;
      }
      haveValues = true;
    } else if (k == "entities") {
      entities = v;
    } else if (k == "nanos") {
      nanos = v;
    } else {
      return base::Errorf("unexpected field: %s", k);
    }
  }
  (void)haveValues;
  // Side tables apply after the values, whatever their order in the text.
  if (entities && !entities->is_null())
    if (auto err = readEntities(frame, *entities)) return err;
  if (nanos && !nanos->is_null())
    if (auto err = readNanos(frame, *nanos)) return err;
  return {};
}

// Sets the name, reference id and metadata and appends one empty field per entry, typed and ready
// for readData. Unknown keys are ignored, and a name or refId that is not text leaves the current
// value in place.
base::Error readSchema(Frame& frame, JsonElem s) {
  if (!s.is_object()) return base::Error::New("schema: expected object");
  for (auto [k, v] : ObjectOf(s)) {
    if (k == "name") {
      if (v.is_string()) frame.Name = std::string(v.get_string().value());
    } else if (k == "refId") {
      if (v.is_string()) frame.RefID = std::string(v.get_string().value());
    } else if (k == "meta") {
      if (v.is_null()) continue;
      auto m = ReadFrameMeta(v);
      if (!m) return m.error();
      frame.Meta = std::make_shared<FrameMeta>(std::move(*m));
    } else if (k == "fields") {
      if (v.is_null()) continue;
      if (!v.is_array()) return base::Error::New("schema fields: expected array");
      // Each field is gathered in locals first: its keys may come in any order, and the vector can
      // be made only once type name and nullability are both known.
      for (auto fe : ArrayOf(v)) {
        if (!fe.is_object()) return base::Error::New("schema field: expected object");
        object fo = ObjectOf(fe);
        std::string name, frameType;
        bool nullable = false, haveType = false;
        std::optional<Labels> labels;
        std::shared_ptr<FieldConfig> config;
        for (auto [fk, fv] : fo) {
          if (fk == "name") {
            if (fv.is_string()) name = std::string(fv.get_string().value());
          } else if (fk == "typeInfo") {
            if (!fv.is_object()) return base::Error::New("schema field typeInfo: expected object");
            for (auto [tk, tv] : ObjectOf(fv)) {
              if (tk == "frame" && tv.is_string()) { frameType = std::string(tv.get_string().value()); haveType = true; }
              else if (tk == "nullable" && tv.is_bool()) nullable = tv.get_bool().value();
            }
          } else if (fk == "labels") {
            // Null keeps the labels absent, while an empty object gives a label set that is
            // present but empty.
            if (fv.is_null()) continue;
            if (!fv.is_object()) return base::Error::New("schema field labels: expected object");
            Labels l;
            for (auto [lk, lv] : ObjectOf(fv)) {
              if (!lv.is_string()) return base::Error::New("schema field labels: expected text values");
              l[std::string(lk)] = std::string(lv.get_string().value());
            }
            labels = std::move(l);
          } else if (fk == "config") {
            if (fv.is_null()) continue;
            auto c = ReadFieldConfig(fv);
            if (!c) return c.error();
            config = std::make_shared<FieldConfig>(std::move(*c));
          }
        }
        // An entry of the wrong kind was passed over in the loop, so a "frame" that is not text is
        // reported here as missing.
        if (!haveType) return base::Errorf("schema field %q has no typeInfo frame type", name);
        auto ft = ParseFieldTypeJSON(frameType);
        if (!ft) return ft.error();
        // The flag can add nullability but not remove it: "int64" with nullable true becomes
        // *int64, and "*int64" stays nullable even when the flag is false.
        FieldType t = nullable ? NullableType(*ft) : *ft;
        auto field = std::make_shared<Field>(std::move(name), std::move(labels), MakeVector(t, 0));
        field->Config = std::move(config);
        frame.Fields.push_back(std::move(field));
      }
    }
  }
  return {};
}

// Handles the keys in text order, so "schema" has to precede "data" that carries columns. On error
// the frame keeps whatever was read up to that point.
base::Error readFrame(Frame& frame, JsonElem e) {
  if (!e.is_object()) return base::Error::New("frame: expected object");
  for (auto [k, v] : ObjectOf(e)) {
    base::Error err;
    if (k == "schema") err = readSchema(frame, v);
    else if (k == "data") err = readData(frame, v);
    else err = base::Errorf("unexpected field: %s", k);
    if (err) return err;
  }
  return {};
}

// The returned element refers to memory owned by the parser, so p must stay alive and must not
// parse again while the element is in use.
base::Result<JsonElem> parse(simdjson::dom::parser& p, const simdjson::padded_string& s) {
  JsonElem e;
  if (auto err = p.parse(s).get(e)) return base::Errorf("invalid JSON: %s", simdjson::error_message(err));
  return e;
}

}  // namespace

// Lets code that has already parsed a larger document read an embedded frame without parsing the
// text again.
base::Error ReadFrameJSON(Frame& frame, JsonElem e) { return readFrame(frame, e); }

// Schema fields are appended to those the frame already has, so start with an empty frame to get
// just what the text describes.
base::Error Frame::UnmarshalJSON(std::string_view json) {
  simdjson::dom::parser p;
  // simdjson may read past the end of its input, so the text is copied into a buffer with padding.
  simdjson::padded_string s(json);
  auto e = parse(p, s);
  if (!e) return e.error();
  return readFrame(*this, *e);
}

// Gives back the complete list or an error: the first frame that fails ends the call and the ones
// read before it are dropped. A null entry fails too, because each entry must be an object.
base::Result<Frames> UnmarshalFramesJSON(std::string_view json) {
  simdjson::dom::parser p;
  simdjson::padded_string s(json);
  auto e = parse(p, s);
  if (!e) return e.error();
  if (!e->is_array()) return base::Error::New("frames: expected array");
  Frames out;
  for (auto fe : ArrayOf(*e)) {
    auto f = std::make_shared<Frame>();
    if (auto err = readFrame(*f, fe)) return err;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace data
