/*
 * Turns field configuration, frame metadata, labels and generic JSON values into JSON text,
 * appended to one growing buffer. The number and string writers reserve worst-case room, write
 * straight into the buffer and then advance its length by the bytes really used. The record
 * writers sit on top and nest through a small scope-bound object helper, so closing braces follow
 * C++ scope order. A number that JSON cannot hold records an error in the shared output and
 * writing goes on; the two marshal functions look at that error at the end and then return either
 * it or the text.
 */
#include "data/json_out.h"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/format.h"
#include "base/result.h"
#include "data/time_format.h"
#include "json/escape_scan.h"

namespace data {

size_t EscapeInto(char* dst, std::string_view s) {
  struct rawSink {
    char* o;
    void copy(const char* p, size_t n) {
      std::memcpy(o, p, n);
      o += n;
    }
  } sink{dst};
  json::EscapeString</*Html=*/true, /*ShortControls=*/true, /*CheckUTF8=*/true>(s, sink);
  return size_t(sink.o - dst);
}

void AppendEscaped(std::string& out, std::string_view s) {
  size_t at = out.size();
  // Grows to the worst case first and then cuts back to what was written. Three input bytes
  // reserve 18, and if none needs escaping the string ends up only 3 longer.
  out.resize(at + s.size() * 6);
  out.resize(at + EscapeInto(out.data() + at, s));
}

void JsonOut::grow(size_t n) {
  // Doubling keeps repeated small appends cheap, while len_ + n covers a single large request.
  // With 256 bytes held, 250 used and 24 wanted, the new size is max(512, 274) = 512.
  size_t want = std::max(buf_.size() * 2, len_ + n);
  resizeBuffer(std::max<size_t>(want, 256));
}

// Large outputs are written once from front to back: backing them with
// huge pages where the system offers them on request turns thousands of
// page faults into a few. The hint is given before the pages are touched.
void JsonOut::resizeBuffer(size_t n) {
  constexpr size_t kHugeFrom = size_t{8} << 20;
  // The capacity test limits the hint to calls that must get new storage.
  if (n >= kHugeFrom && n > buf_.capacity()) {
    // Reserving apart from the resize below gives the final address for the hint before the resize
    // fills the new part.
    buf_.reserve(n);
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    // The start is rounded up and the end down to 2 MiB boundaries, so the hint covers whole huge
    // pages inside the buffer and no neighbouring memory. The result of madvise is ignored, since
    // the buffer works the same without it.
    auto begin = (reinterpret_cast<uintptr_t>(buf_.data()) + kHuge - 1) & ~(kHuge - 1);
    auto end = (reinterpret_cast<uintptr_t>(buf_.data()) + n) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
  buf_.resize(n);
}

void JsonOut::String(std::string_view s) {
  // Six bytes per input byte plus the two quotes. Having it all reserved up front keeps p valid
  // through the escaping, and len_ then moves by the real size only.
  char* p = ensure(s.size() * 6 + 2);
  *p = '"';
  size_t w = EscapeInto(p + 1, s);
  p[w + 1] = '"';
  len_ += w + 2;
}

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Exactly eight digits of v < 10^8; the four pairs are computed apart, so
// they do not wait on each other as a digit-by-digit loop would.
void put8(char* p, uint32_t v) {
  // For 12345678, hi is 1234 and lo is 5678, which gives the pairs 12, 34, 56 and 78. Leading
  // zeros are kept, so 42 becomes 00000042.
  uint32_t hi = v / 10000, lo = v % 10000;
  std::memcpy(p, kDigitPairs + 2 * (hi / 100), 2);
  std::memcpy(p + 2, kDigitPairs + 2 * (hi % 100), 2);
  std::memcpy(p + 4, kDigitPairs + 2 * (lo / 100), 2);
  std::memcpy(p + 6, kDigitPairs + 2 * (lo % 100), 2);
}

// Decimal digits of v (no sign, no leading zeros); at most 20 bytes.
char* putUint(char* p, uint64_t v) {
  constexpr uint64_t k8 = 100000000;
  if (v < k8) return std::to_chars(p, p + 8, uint32_t(v)).ptr;
  // Splits off the low eight digits, which must go through put8 to keep their inner zeros:
  // 100000005 gives hi = 1 and lo = 5, printed as 1 and then 00000005.
  uint64_t hi = v / k8;
  uint32_t lo = uint32_t(v % k8);
  if (hi < k8) {
    p = std::to_chars(p, p + 8, uint32_t(hi)).ptr;
  } else {
    // Four bytes are enough here, because the largest uint64_t divided by 10^16 is 1844.
    p = std::to_chars(p, p + 4, uint32_t(hi / k8)).ptr;
    put8(p, uint32_t(hi % k8));
    p += 8;
  }
  put8(p, lo);
  return p + 8;
}

}  // namespace

void JsonOut::Int(int64_t v) {
  char* p = ensure(24);
  char* e = p;
  uint64_t u = uint64_t(v);
  if (v < 0) {
    *e++ = '-';
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude 2^63
    // does not fit in the signed type.
    u = uint64_t(0) - u;
  }
  e = putUint(e, u);
  len_ += size_t(e - p);
}

void JsonOut::Uint(uint64_t v) {
  char* p = ensure(24);
  len_ += size_t(putUint(p, v) - p);
}

namespace {
// Expects a finite v; both callers sort out NaN and infinities first. Staying in type F makes
// to_chars find the shortest digits for that type, so a float 0.1 prints as 0.1 and not with the
// extra digits of its double value.
template <class F>
void appendFloat(JsonOut& out, F v) {
  char* b = out.ensure(40);
  F a = std::fabs(v);
  std::to_chars_result r;
  // Zero is excluded so that it prints in fixed form. At the edges, 1e-6 is still written as
  // 0.000001, while 1e21 switches to 1e+21.
  if (a != 0 && (a < F(1e-6) || a >= F(1e21))) {
    r = std::to_chars(b, b + 40, v, std::chars_format::scientific);
    // Exponents print without a leading zero: 1e-07 becomes 1e-7.
    char* e = static_cast<char*>(std::memchr(b, 'e', size_t(r.ptr - b)));
    // A length of 4 means e, a sign and two digits, so 1e-10 and 1e+100 are left as they are.
    if (e && r.ptr - e == 4 && e[2] == '0') {
      e[2] = e[3];
      --r.ptr;
    }
  } else {
    r = std::to_chars(b, b + 40, v, std::chars_format::fixed);
  }
  out.Commit(size_t(r.ptr - b));
}
}  // namespace

void JsonOut::Float64(double v) {
  // Whole numbers print as integers; this skips the shortest-digits search.
  if (v >= -1e15 && v <= 1e15 && v == double(int64_t(v)) && !(v == 0 && std::signbit(v))) {
    Int(int64_t(v));
    return;
  }
  if (!std::isfinite(v)) {
    // The null written after the error keeps the text well formed while the remaining writers run
    // on.
    Fail(base::Errorf("json: unsupported value: %s", base::FormatFloat(v)));
    Null();
    return;
  }
  appendFloat(*this, v);
}

void JsonOut::Float32(float v) {
  if (!std::isfinite(v)) {
    Fail(base::Errorf("json: unsupported value: %s", base::FormatFloat(v)));
    Null();
    return;
  }
  appendFloat(*this, v);
}

void JsonOut::ConfFloat(double v) {
  // Unlike Float64, a non-finite value here is ordinary data and not an error: a threshold
  // starting at -Inf is written as null.
  if (!std::isfinite(v)) { Null(); return; }
  Raw(base::FormatFloat(v, 6));
}

// A null pointer and an empty label set both give {}.
void WriteLabels(JsonOut& out, const Labels* labels) {
  out.Raw('{');
  if (labels) {
    bool first = true;
    for (const auto& [k, v] : *labels) {
      if (!first) out.Raw(',');
      first = false;
      out.Key(k);
      out.String(v);
    }
  }
  out.Raw('}');
}

void WriteJSONValue(JsonOut& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: out.Null(); return;
    case json::Kind::Bool: out.Bool(v.asBool()); return;
    // Goes through Float64, so a non-finite number nested at any depth marks the whole output as
    // failed.
    case json::Kind::Number: out.Float64(v.asNumber()); return;
    case json::Kind::String: out.String(v.asString()); return;
    case json::Kind::Array: {
      out.Raw('[');
      bool first = true;
      for (const auto& e : v.asArray()) {
        if (!first) out.Raw(',');
        first = false;
        WriteJSONValue(out, e);
      }
      out.Raw(']');
      return;
    }
    case json::Kind::Object: {
      const auto& o = v.asObject();
      // Members are sorted through pointers, which avoids copying the values and leaves the source
      // object's order alone. The output order then depends on the keys and not on insertion; the
      // stable sort would keep equal keys in their original order.
      std::vector<const json::Object::Member*> ms;
      ms.reserve(o.size());
      for (const auto& m : o) ms.push_back(&m);
      std::stable_sort(ms.begin(), ms.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out.Raw('{');
      bool first = true;
      for (auto* m : ms) {
        if (!first) out.Raw(',');
        first = false;
        out.Key(m->first);
        WriteJSONValue(out, m->second);
      }
      out.Raw('}');
      return;
    }
  }
}

namespace {

// Writes members of one object, handling the separating commas.
class ObjectWriter {
 public:
  // The opening brace is written here and the closing one by the destructor. A nested writer must
  // therefore go out of scope before its parent adds another member or an enclosing array is
  // closed.
  explicit ObjectWriter(JsonOut& out) : out_(out) { out_.Raw('{'); }
  ~ObjectWriter() { out_.Raw('}'); }
  // Returns the output so that the caller can write the value at once. Exactly one value has to
  // follow each call, as the next call puts its comma directly after it.
  JsonOut& Key(std::string_view k) {
    if (!first_) out_.Raw(',');
    first_ = false;
    out_.Key(k);
    return out_;
  }
  void Str(std::string_view k, const std::string& v) { if (!v.empty()) Key(k).String(v); }
  void StrAlways(std::string_view k, const std::string& v) { Key(k).String(v); }
  // An empty list is left out unless always is set, in which case it is written as [].
  void StrList(std::string_view k, const std::vector<std::string>& v, bool always = false) {
    if (v.empty() && !always) return;
    Key(k).Raw('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out_.Raw(',');
      out_.String(v[i]);
    }
    out_.Raw(']');
  }

 private:
  JsonOut& out_;
  bool first_ = true;
};

void writeMapping(JsonOut& out, const ValueMappingResult& r) {
  ObjectWriter w(out);
  w.Str("text", r.Text);
  w.Str("color", r.Color);
  if (r.Index != 0) w.Key("index").Int(r.Index);
}

void writeMappings(JsonOut& out, const ValueMappings& ms) {
  out.Raw('[');
  for (size_t i = 0; i < ms.size(); ++i) {
    if (i) out.Raw(',');
    ObjectWriter w(out);
    if (auto* vm = std::get_if<ValueMapper>(&ms[i])) {
      w.Key("type").String("value");
      // Declared after w, so it is destroyed first: the options object closes before the mapping
      // that contains it.
      ObjectWriter o(w.Key("options"));
      for (const auto& [k, r] : vm->Values) writeMapping(o.Key(k), r);
    } else if (auto* rm = std::get_if<RangeValueMapper>(&ms[i])) {
      w.Key("type").String("range");
      ObjectWriter o(w.Key("options"));
      if (rm->From) o.Key("from").ConfFloat(*rm->From);
      if (rm->To) o.Key("to").ConfFloat(*rm->To);
      writeMapping(o.Key("result"), rm->Result);
    } else if (auto* sm = std::get_if<SpecialValueMapper>(&ms[i])) {
      w.Key("type").String("special");
      ObjectWriter o(w.Key("options"));
      o.Key("match").String(sm->Match);
      writeMapping(o.Key("result"), sm->Result);
    }
  }
  out.Raw(']');
}

void writeJSONMap(JsonOut& out, const std::map<std::string, json::Value>& m) {
  ObjectWriter w(out);
  for (const auto& [k, v] : m) WriteJSONValue(w.Key(k), v);
}

void writeInternalLink(JsonOut& out, const InternalDataLink& l) {
  ObjectWriter w(out);
  if (!l.Query.isNull()) WriteJSONValue(w.Key("query"), l.Query);
  w.Str("datasourceUid", l.DatasourceUID);
  w.Str("datasourceName", l.DatasourceName);
  if (!l.PanelsState.isNull()) WriteJSONValue(w.Key("panelsState"), l.PanelsState);
  // Tests presence and not size, so a present but empty list is written as [].
  if (l.Transformations) {
    JsonOut& o = w.Key("transformations");
    o.Raw('[');
    for (size_t i = 0; i < l.Transformations->size(); ++i) {
      if (i) o.Raw(',');
      const auto& t = (*l.Transformations)[i];
      // Lives for one pass of the loop, so its brace is closed before the next comma or the final
      // bracket.
      ObjectWriter tw(o);
      tw.Str("type", t.Type);
      tw.Str("field", t.Field);
      tw.Str("expression", t.Expression);
      tw.Str("mapValue", t.MapValue);
    }
    o.Raw(']');
  }
  if (l.Range) {
    ObjectWriter rw(w.Key("timeRange"));
    rw.StrAlways("from", FormatRFC3339Nano(l.Range->From));
    rw.StrAlways("to", FormatRFC3339Nano(l.Range->To));
  }
}

// Adds to an object the caller has already opened instead of opening its own. This lets
// WriteFrameMeta put a statistic's value in the same object after the configuration members.
void writeConfigMembers(ObjectWriter& w, const FieldConfig& c) {
  w.Str("displayName", c.DisplayName);
  w.Str("displayNameFromDS", c.DisplayNameFromDS);
  w.Str("path", c.Path);
  w.Str("description", c.Description);
  // For the optional members presence decides, not the value: false, or a decimals count of 0, is
  // still written.
  if (c.Filterable) w.Key("filterable").Bool(*c.Filterable);
  if (c.Writeable) w.Key("writeable").Bool(*c.Writeable);
  w.Str("unit", c.Unit);
  if (c.Decimals) w.Key("decimals").Uint(*c.Decimals);
  if (c.Min) w.Key("min").ConfFloat(*c.Min);
  if (c.Max) w.Key("max").ConfFloat(*c.Max);
  // NaN differs from 0, so it reaches Float64 and is reported as an error there.
  if (c.Interval != 0) w.Key("interval").Float64(c.Interval);
  if (!c.Mappings.empty()) writeMappings(w.Key("mappings"), c.Mappings);
  if (c.Thresholds) {
    ObjectWriter t(w.Key("thresholds"));
    t.StrAlways("mode", c.Thresholds->Mode);
    JsonOut& o = t.Key("steps");
    o.Raw('[');
    for (size_t i = 0; i < c.Thresholds->Steps.size(); ++i) {
      if (i) o.Raw(',');
      const auto& s = c.Thresholds->Steps[i];
      ObjectWriter sw(o);
      sw.Key("value").ConfFloat(s.Value);
      sw.Str("color", s.Color);
      sw.Str("state", s.State);
    }
    o.Raw(']');
  }
  if (!c.Color.empty()) writeJSONMap(w.Key("color"), c.Color);
  if (!c.Links.empty()) {
    JsonOut& o = w.Key("links");
    o.Raw('[');
    for (size_t i = 0; i < c.Links.size(); ++i) {
      if (i) o.Raw(',');
      const auto& l = c.Links[i];
      ObjectWriter lw(o);
      lw.Str("title", l.Title);
      if (l.TargetBlank) lw.Key("targetBlank").Bool(true);
      lw.Str("url", l.URL);
      if (l.Internal) writeInternalLink(lw.Key("internal"), *l.Internal);
    }
    o.Raw(']');
  }
  w.Str("noValue", c.NoValue);
  // A present type configuration without an enum still writes an empty object.
  if (c.TypeConfig) {
    ObjectWriter t(w.Key("type"));
    if (c.TypeConfig->Enum) {
      ObjectWriter e(t.Key("enum"));
      e.StrList("text", c.TypeConfig->Enum->Text, true);
      e.StrList("color", c.TypeConfig->Enum->Color);
      e.StrList("icon", c.TypeConfig->Enum->Icon);
      e.StrList("description", c.TypeConfig->Enum->Description);
    }
  }
  if (!c.Custom.empty()) writeJSONMap(w.Key("custom"), c.Custom);
}

}  // namespace

void WriteFieldConfig(JsonOut& out, const FieldConfig& c) {
  ObjectWriter w(out);
  writeConfigMembers(w, c);
}

void WriteFrameMeta(JsonOut& out, const FrameMeta& m) {
  ObjectWriter w(out);
  w.Str("type", m.Type);
  {
    // Written as a two-number array even when zero, giving [0,0], although an empty type above is
    // left out.
    JsonOut& o = w.Key("typeVersion");
    o.Raw('[');
    o.Uint(m.TypeVersion.Major);
    o.Raw(',');
    o.Uint(m.TypeVersion.Minor);
    o.Raw(']');
  }
  w.Str("path", m.Path);
  w.Str("pathSeparator", m.PathSeparator);
  if (!m.Custom.isNull()) WriteJSONValue(w.Key("custom"), m.Custom);
  if (!m.Stats.empty()) {
    JsonOut& o = w.Key("stats");
    o.Raw('[');
    for (size_t i = 0; i < m.Stats.size(); ++i) {
      if (i) o.Raw(',');
      ObjectWriter sw(o);
      writeConfigMembers(sw, m.Stats[i]);
      // Uses Float64 and not ConfFloat, so a NaN statistic makes MarshalFrameMeta fail, whereas a
      // NaN min or max becomes null.
      sw.Key("value").Float64(m.Stats[i].Value);
    }
    o.Raw(']');
  }
  if (!m.Notices.empty()) {
    JsonOut& o = w.Key("notices");
    o.Raw('[');
    for (size_t i = 0; i < m.Notices.size(); ++i) {
      if (i) o.Raw(',');
      const auto& n = m.Notices[i];
      ObjectWriter nw(o);
      nw.Key("severity").String(NoticeSeverityString(n.Severity));
      nw.StrAlways("text", n.Text);
      nw.Str("link", n.Link);
      if (n.Inspect != InspectType::None) nw.Key("inspect").Int(int(n.Inspect));
    }
    o.Raw(']');
  }
  w.Str("channel", m.Channel);
  w.Str("preferredVisualisationType", m.PreferredVisualization);
  w.Str("preferredVisualisationPluginId", m.PreferredVisualizationPluginID);
  w.Str("executedQueryString", m.ExecutedQueryString);
  w.Str("dataTopic", m.DataTopic);
  if (!m.UniqueRowIDFields.empty()) {
    JsonOut& o = w.Key("uniqueRowIdFields");
    o.Raw('[');
    for (size_t i = 0; i < m.UniqueRowIDFields.size(); ++i) {
      if (i) o.Raw(',');
      o.Int(m.UniqueRowIDFields[i]);
    }
    o.Raw(']');
  }
}

base::Result<std::string> MarshalFieldConfig(const FieldConfig& c) {
  JsonOut out;
  WriteFieldConfig(out, c);
  // Checked after writing, because a failed number leaves a null behind and the finished text
  // alone would not show the failure.
  if (out.Err()) return out.Err();
  return out.Take();
}

base::Result<std::string> MarshalFrameMeta(const FrameMeta& m) {
  JsonOut out;
  WriteFrameMeta(out, m);
  if (out.Err()) return out.Err();
  return out.Take();
}

}  // namespace data
