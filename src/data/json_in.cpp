/*
 * Turns parsed simdjson elements into field configs, frame metadata and generic JSON values. The
 * Unmarshal functions parse text through parseDoc and hand the root to ReadFieldConfig or
 * ReadFrameMeta, which walk the keys in document order and pass values to small typed readers.
 * Readers write through an out parameter and return an empty error on success; the first error
 * ends the walk and the partly filled result is dropped. Entries under "stats" reuse the field
 * config walk with one additional key.
 */
#include "data/json_in.h"

#include <cmath>

#include "base/format.h"
#include "data/time_format.h"

namespace data {

using simdjson::dom::element_type;
using simdjson::dom::object;
using simdjson::dom::array;

// Copies the element and all its children into values that no longer depend on the parser. Every
// number becomes a double, so integers beyond 2^53 may be rounded: 9007199254740993 turns into
// 9007199254740992.
json::Value ToJsonValue(JsonElem e) {
  switch (e.type()) {
    case element_type::NULL_VALUE: return json::Value();
    case element_type::BOOL: return json::Value(bool(e.get_bool().value()));
    case element_type::INT64: return json::Value(double(e.get_int64().value()));
    case element_type::UINT64: return json::Value(double(e.get_uint64().value()));
    case element_type::DOUBLE: return json::Value(e.get_double().value());
    case element_type::STRING: return json::Value(std::string(e.get_string().value()));
    case element_type::ARRAY: {
      json::Array a;
      for (auto x : ArrayOf(e)) a.push_back(ToJsonValue(x));
      return json::Value(std::move(a));
    }
    case element_type::OBJECT: {
      json::Object o;
      for (auto [k, v] : ObjectOf(e)) o.set(std::string(k), ToJsonValue(v));
      return json::Value(std::move(o));
    }
  }
  return json::Value();
}

// Uses Go's type names, the wording typeErr needs for its messages. All three number kinds share
// one name, in line with ToJsonValue storing them as double.
std::string JsonKindName(JsonElem e) {
  switch (e.type()) {
    case element_type::NULL_VALUE: return "<nil>";
    case element_type::BOOL: return "bool";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "float64";
    case element_type::STRING: return "string";
    case element_type::ARRAY: return "[]interface {}";
    case element_type::OBJECT: return "map[string]interface {}";
  }
  return "<nil>";
}

namespace {

// A string given for "interval" reads: json: cannot unmarshal string into field interval of type
// float64.
base::Error typeErr(std::string_view key, std::string_view want, JsonElem e) {
  return base::Errorf("json: cannot unmarshal %s into field %s of type %s", JsonKindName(e), key, want);
}

// Null succeeds and leaves out as it was, so a default set by the caller survives. readNumber,
// readStrings and readJSONMap follow the same rule.
base::Error readString(std::string_view key, JsonElem e, std::string& out) {
  if (e.is_null()) return {};
  if (!e.is_string()) return typeErr(key, "string", e);
  out = std::string(e.get_string().value());
  return {};
}

base::Error readNumber(std::string_view key, JsonElem e, double& out) {
  if (e.is_null()) return {};
  if (!e.is_number()) return typeErr(key, "float64", e);
  // Integers are accepted too; simdjson converts them to double here.
  out = e.get_double().value();
  return {};
}

// Appends without clearing, so a repeated key extends the list. A null element adds an empty
// string, because s is fresh for each one.
base::Error readStrings(std::string_view key, JsonElem e, std::vector<std::string>& out) {
  if (e.is_null()) return {};
  if (!e.is_array()) return typeErr(key, "[]string", e);
  for (auto x : ArrayOf(e)) {
    std::string s;
    if (auto err = readString(key, x, s)) return err;
    out.push_back(std::move(s));
  }
  return {};
}

// ConfFloat64: null reads as -Inf, otherwise a number (or numeric text).
base::Error readConfFloat(std::string_view key, JsonElem e, double& out) {
  if (e.is_null()) { out = -INFINITY; return {}; }
  if (e.is_number()) { out = e.get_double().value(); return {}; }
  return typeErr(key, "ConfFloat64", e);
}

// Null has to be caught before readConfFloat, which would turn it into -Inf. Here it means that no
// limit is set.
base::Error readOptConf(std::string_view key, JsonElem e, std::optional<double>& out) {
  if (e.is_null()) { out.reset(); return {}; }
  double d = 0;
  if (auto err = readConfFloat(key, e, d)) return err;
  out = d;
  return {};
}

// Unlike the scalar readers this one refuses null: a result must be an object. Unknown keys are
// skipped.
base::Error readMappingResult(JsonElem e, ValueMappingResult& r) {
  if (!e.is_object()) return typeErr("result", "ValueMappingResult", e);
  for (auto [k, v] : ObjectOf(e)) {
    if (k == "text") { if (auto err = readString(k, v, r.Text)) return err; }
    else if (k == "color") { if (auto err = readString(k, v, r.Color)) return err; }
    else if (k == "index") {
      // Null leaves d at 0, so a null index is stored as 0. Fractions are cut off, 2.7 giving 2.
      double d = 0;
      if (auto err = readNumber(k, v, d)) return err;
      r.Index = int64_t(d);
    }
  }
  return {};
}

// "type" selects the mapper and "options" fills it. Both are looked up by key before anything is
// read, so their order in the item does not matter. Mappers are appended to out in document order.
base::Error readMappings(JsonElem e, ValueMappings& out) {
  if (e.is_null()) return {};
  if (!e.is_array()) return typeErr("mappings", "ValueMappings", e);
  for (auto item : ArrayOf(e)) {
    if (!item.is_object()) return typeErr("mappings", "map[string]json.RawMessage", item);
    object o = ObjectOf(item);
    std::string kind;
    auto t = o["type"];
    // A missing "type" leaves kind empty, which ends in the unknown mapping type error.
    if (!t.error()) {
      // A type that is not a string is kept as its JSON text, 5 becoming "5". It can match none of
      // the names below and serves to fill the error message.
      kind = t.value().is_string() ? std::string(t.value().get_string().value())
                                   : std::string(simdjson::minify(t.value()));
    }
    // Drops one pair of quotes that belongs to the text itself. The size test comes first because
    // a lone quote is both front and back, and size() - 2 would wrap around.
    if (kind.size() >= 2 && kind.front() == '"' && kind.back() == '"') kind = kind.substr(1, kind.size() - 2);
    auto opts = o["options"];
    JsonElem body;
    bool hasBody = !opts.error();
    if (hasBody) body = opts.value();
    if (kind == "value") {
      ValueMapper m;
      // Missing or non-object options are not an error; the mapper is still added, with its
      // defaults.
      if (hasBody && body.is_object())
        for (auto [k, v] : ObjectOf(body)) {
          ValueMappingResult r;
          if (auto err = readMappingResult(v, r)) return err;
          // If a key occurs twice, the later result replaces the earlier one.
          m.Values[std::string(k)] = r;
        }
      out.push_back(std::move(m));
    } else if (kind == "range") {
      RangeValueMapper m;
      if (hasBody && body.is_object())
        for (auto [k, v] : ObjectOf(body)) {
          // A null bound leaves that side of the range unset, by way of readOptConf.
          if (k == "from") { if (auto err = readOptConf(k, v, m.From)) return err; }
          else if (k == "to") { if (auto err = readOptConf(k, v, m.To)) return err; }
          else if (k == "result") { if (auto err = readMappingResult(v, m.Result)) return err; }
        }
      out.push_back(std::move(m));
    } else if (kind == "special") {
      SpecialValueMapper m;
      if (hasBody && body.is_object())
        for (auto [k, v] : ObjectOf(body)) {
          if (k == "match") { if (auto err = readString(k, v, m.Match)) return err; }
          else if (k == "result") { if (auto err = readMappingResult(v, m.Result)) return err; }
        }
      out.push_back(std::move(m));
    } else {
      return base::Errorf("unknown mapping type: %s", kind);
    }
  }
  return {};
}

// Stricter than the other object readers: a key it does not know is an error, not skipped.
base::Error readThreshold(JsonElem e, Threshold& t) {
  if (!e.is_object()) return typeErr("steps", "Threshold", e);
  // Stays in place when "value" is missing, null or not a number, so a base step written with a
  // null value starts at minus infinity.
  t.Value = -INFINITY;
  for (auto [k, v] : ObjectOf(e)) {
    if (k == "value") { if (v.is_number()) t.Value = v.get_double().value(); }
    else if (k == "color") { if (auto err = readString(k, v, t.Color)) return err; }
    else if (k == "state") { if (auto err = readString(k, v, t.State)) return err; }
    else return base::Errorf("unexpected field: %s", k);
  }
  return {};
}

// Adds to what the map already holds; a repeated key takes the later value.
base::Error readJSONMap(std::string_view key, JsonElem e, std::map<std::string, json::Value>& out) {
  if (e.is_null()) return {};
  if (!e.is_object()) return typeErr(key, "map[string]interface {}", e);
  for (auto [k, v] : ObjectOf(e)) out[std::string(k)] = ToJsonValue(v);
  return {};
}

// Null is an error here, so a time range bound must be left out or be a valid RFC 3339 string.
base::Error readTime(std::string_view key, JsonElem e, Time& t) {
  if (!e.is_string()) return typeErr(key, "time.Time", e);
  auto r = ParseRFC3339(e.get_string().value());
  if (!r) return r.error();
  t = *r;
  return {};
}

base::Error readLink(JsonElem e, DataLink& l) {
  if (!e.is_object()) return typeErr("links", "DataLink", e);
  for (auto [k, v] : ObjectOf(e)) {
    if (k == "title") { if (auto err = readString(k, v, l.Title)) return err; }
    else if (k == "targetBlank") {
      if (v.is_bool()) l.TargetBlank = v.get_bool().value();
      else if (!v.is_null()) return typeErr(k, "bool", v);
    } else if (k == "url") { if (auto err = readString(k, v, l.URL)) return err; }
    else if (k == "internal") {
      // Leaves l.Internal unset. An empty object, by contrast, sets it to a link holding only
      // defaults.
      if (v.is_null()) continue;
      if (!v.is_object()) return typeErr(k, "InternalDataLink", v);
      InternalDataLink in;
      for (auto [ik, iv] : ObjectOf(v)) {
        if (ik == "query") in.Query = ToJsonValue(iv);
        else if (ik == "datasourceUid") { if (auto err = readString(ik, iv, in.DatasourceUID)) return err; }
        else if (ik == "datasourceName") { if (auto err = readString(ik, iv, in.DatasourceName)) return err; }
        else if (ik == "panelsState") in.PanelsState = ToJsonValue(iv);
        else if (ik == "transformations") {
          if (iv.is_null()) continue;
          if (!iv.is_array()) return typeErr(ik, "[]LinkTransformationConfig", iv);
          // Collected in a local list and moved over once every entry has been read, so an empty
          // array still assigns an empty list.
          std::vector<LinkTransformationConfig> ts;
          for (auto te : ArrayOf(iv)) {
            if (!te.is_object()) return typeErr(ik, "LinkTransformationConfig", te);
            LinkTransformationConfig t;
            for (auto [tk, tv] : ObjectOf(te)) {
              // Fresh for each key, so one check after the chain covers every branch; an unknown
              // key leaves it empty and passes.
              base::Error err;
              if (tk == "type") err = readString(tk, tv, t.Type);
              else if (tk == "field") err = readString(tk, tv, t.Field);
              else if (tk == "expression") err = readString(tk, tv, t.Expression);
              else if (tk == "mapValue") err = readString(tk, tv, t.MapValue);
              if (err) return err;
            }
            ts.push_back(std::move(t));
          }
          in.Transformations = std::move(ts);
        } else if (ik == "timeRange") {
          if (iv.is_null()) continue;
          if (!iv.is_object()) return typeErr(ik, "TimeRange", iv);
          // A bound that is absent keeps the default of TimeRange.
          data::TimeRange tr;
          for (auto [tk, tv] : ObjectOf(iv)) {
            if (tk == "from") { if (auto err = readTime(tk, tv, tr.From)) return err; }
            else if (tk == "to") { if (auto err = readTime(tk, tv, tr.To)) return err; }
          }
          in.Range = tr;
        }
      }
      l.Internal = std::move(in);
    }
  }
  return {};
}

}  // namespace

// Fills c from the members of o and skips unknown keys. When allowValue is true, value must point
// to a double, since it is dereferenced without a test; otherwise it may be null. On error c keeps
// whatever was read so far, so callers have to discard it.
base::Error ReadFieldConfigMembers(object o, FieldConfig& c, bool allowValue, double* value) {
  for (auto [k, v] : o) {
    base::Error err;
    if (k == "displayName") err = readString(k, v, c.DisplayName);
    else if (k == "displayNameFromDS") err = readString(k, v, c.DisplayNameFromDS);
    else if (k == "path") err = readString(k, v, c.Path);
    else if (k == "description") err = readString(k, v, c.Description);
    else if (k == "filterable" || k == "writeable") {
      // Both flags are optional and share the code: null clears the flag, which differs from
      // storing false.
      auto& dst = k == "filterable" ? c.Filterable : c.Writeable;
      if (v.is_bool()) dst = bool(v.get_bool().value());
      else if (v.is_null()) dst.reset();
      else err = typeErr(k, "bool", v);
    } else if (k == "unit") err = readString(k, v, c.Unit);
    else if (k == "decimals") {
      if (v.is_null()) c.Decimals.reset();
      else if (v.is_number() && v.get_double().value() >= 0 && v.get_double().value() <= 65535)
        c.Decimals = uint16_t(v.get_double().value());
      else err = typeErr(k, "uint16", v);
    } else if (k == "min") err = readOptConf(k, v, c.Min);
    else if (k == "max") err = readOptConf(k, v, c.Max);
    else if (k == "interval") err = readNumber(k, v, c.Interval);
    else if (k == "mappings") err = readMappings(v, c.Mappings);
    else if (k == "thresholds") {
      // Skipping the check at the loop's end is fine, as err is still empty at this point.
      if (v.is_null()) continue;
      if (!v.is_object()) { err = typeErr(k, "ThresholdsConfig", v); }
      else {
        // Built fresh and assigned whole, so a repeated "thresholds" key replaces the earlier one.
        // Mappings and links are appended instead.
        ThresholdsConfig t;
        for (auto [tk, tv] : ObjectOf(v)) {
          if (tk == "mode") err = readString(tk, tv, t.Mode);
          else if (tk == "steps") {
            if (tv.is_array()) {
              for (auto s : ArrayOf(tv)) {
                Threshold th;
                // This break leaves only the loop over steps. The test after the branch leaves the
                // loop over keys, and the one at the end of the outer loop returns the error.
                if ((err = readThreshold(s, th))) break;
                t.Steps.push_back(th);
              }
            } else if (!tv.is_null()) err = typeErr(tk, "[]Threshold", tv);
          }
          if (err) break;
        }
        c.Thresholds = std::move(t);
      }
    } else if (k == "color") err = readJSONMap(k, v, c.Color);
    else if (k == "links") {
      if (v.is_array()) {
        for (auto l : ArrayOf(v)) {
          DataLink dl;
          // The failed link is not added; the error is returned by the check at the end of the
          // outer loop.
          if ((err = readLink(l, dl))) break;
          c.Links.push_back(std::move(dl));
        }
      } else if (!v.is_null()) err = typeErr(k, "[]DataLink", v);
    } else if (k == "noValue") err = readString(k, v, c.NoValue);
    else if (k == "type") {
      if (v.is_null()) continue;
      if (!v.is_object()) { err = typeErr(k, "FieldTypeConfig", v); }
      else {
        FieldTypeConfig tc;
        for (auto [tk, tv] : ObjectOf(v)) {
          // Only "enum" is read. With any other key, or a null enum, the type config is still set
          // but carries no enum.
          if (tk != "enum" || tv.is_null()) continue;
          if (!tv.is_object()) { err = typeErr(tk, "EnumFieldConfig", tv); break; }
          EnumFieldConfig ec;
          for (auto [ek, ev] : ObjectOf(tv)) {
            if (ek == "text") err = readStrings(ek, ev, ec.Text);
            else if (ek == "color") err = readStrings(ek, ev, ec.Color);
            else if (ek == "icon") err = readStrings(ek, ev, ec.Icon);
            else if (ek == "description") err = readStrings(ek, ev, ec.Description);
            if (err) break;
          }
          // Reached after a failed list as well; the partial enum does no harm because err is
          // returned before c can be used.
          tc.Enum = std::move(ec);
        }
        c.TypeConfig = std::move(tc);
      }
    } else if (k == "custom") err = readJSONMap(k, v, c.Custom);
    else if (allowValue && k == "value") err = readNumber(k, v, *value);
    if (err) return err;
  }
  return {};
}

// Null gives a default config, not an error, so callers cannot tell it from an empty object.
base::Result<FieldConfig> ReadFieldConfig(JsonElem e) {
  FieldConfig c;
  if (e.is_null()) return c;
  if (!e.is_object()) return typeErr("config", "FieldConfig", e);
  if (auto err = ReadFieldConfigMembers(ObjectOf(e), c, false, nullptr)) return err;
  return c;
}

// Null gives default metadata, and unknown keys are skipped.
base::Result<FrameMeta> ReadFrameMeta(JsonElem e) {
  FrameMeta m;
  if (e.is_null()) return m;
  if (!e.is_object()) return typeErr("meta", "FrameMeta", e);
  for (auto [k, v] : ObjectOf(e)) {
    base::Error err;
    if (k == "type") err = readString(k, v, m.Type);
    else if (k == "typeVersion") {
      // Expects the two-element form: [0,1] becomes major 0, minor 1. Null keeps the default, and
      // any other shape or length is a type error.
      if (v.is_array() && ArrayOf(v).size() == 2) {
        auto a = ArrayOf(v);
        auto x = a.at(0).value(), y = a.at(1).value();
        // Each part is a whole number that fits 32 unsigned bits.
        auto part = [](JsonElem p, uint32_t& out) {
          if (!p.is_number()) return false;
          double d = p.get_double().value();
          // Written as a negated range so that NaN would fail too. It must precede the cast, which
          // is undefined for a double outside 32 unsigned bits; 4294967296 is refused.
          if (!(d >= 0 && d <= 4294967295.0)) return false;
          out = static_cast<uint32_t>(d);
          return true;
        };
        uint32_t a0 = 0, a1 = 0;
        // Both parts are checked before the version is assigned, so it is never half set.
        if (!part(x, a0) || !part(y, a1)) err = typeErr(k, "FrameTypeVersion", v);
        else m.TypeVersion = {a0, a1};
      } else if (!v.is_null()) err = typeErr(k, "FrameTypeVersion", v);
    } else if (k == "path") err = readString(k, v, m.Path);
    else if (k == "pathSeparator") err = readString(k, v, m.PathSeparator);
    else if (k == "custom") m.Custom = ToJsonValue(v);
    else if (k == "stats") {
      if (v.is_array()) {
        for (auto s : ArrayOf(v)) {
          if (!s.is_object()) { err = typeErr(k, "QueryStat", s); break; }
          QueryStat q;
          // A stat holds its config members and its "value" at one level, so a single walk fills
          // both: q as the FieldConfig base, and q.Value through the pointer.
          if ((err = ReadFieldConfigMembers(ObjectOf(s), q, true, &q.Value))) break;
          m.Stats.push_back(std::move(q));
        }
      } else if (!v.is_null()) err = typeErr(k, "[]QueryStat", v);
    } else if (k == "notices") {
      if (v.is_array()) {
        for (auto n : ArrayOf(v)) {
          if (!n.is_object()) { err = typeErr(k, "Notice", n); break; }
          Notice no;
          for (auto [nk, nv] : ObjectOf(n)) {
            if (nk == "severity") {
              std::string s;
              // Null succeeds here but leaves s empty, which then fails as an unrecognized
              // severity. Leaving the key out keeps the default, Info.
              if ((err = readString(nk, nv, s))) break;
              if (s == "info") no.Severity = NoticeSeverity::Info;
              else if (s == "warning") no.Severity = NoticeSeverity::Warning;
              else if (s == "error") no.Severity = NoticeSeverity::Error;
              else { err = base::Errorf("unrecognized notice severity %v", s); break; }
            } else if (nk == "text") err = readString(nk, nv, no.Text);
            else if (nk == "link") err = readString(nk, nv, no.Link);
            else if (nk == "inspect") {
              // Zero is InspectType::None, so a null "inspect" reads as none.
              double d = 0;
              err = readNumber(nk, nv, d);
              no.Inspect = InspectType(int(d));
            }
            if (err) break;
          }
          // Stops before the push, so a notice that failed part way is not added.
          if (err) break;
          m.Notices.push_back(std::move(no));
        }
      } else if (!v.is_null()) err = typeErr(k, "[]Notice", v);
    } else if (k == "channel") err = readString(k, v, m.Channel);
    else if (k == "preferredVisualisationType") err = readString(k, v, m.PreferredVisualization);
    else if (k == "preferredVisualisationPluginId") err = readString(k, v, m.PreferredVisualizationPluginID);
    else if (k == "executedQueryString") err = readString(k, v, m.ExecutedQueryString);
    else if (k == "dataTopic") err = readString(k, v, m.DataTopic);
    else if (k == "uniqueRowIdFields") {
      if (v.is_array()) {
        for (auto x : ArrayOf(v)) {
          if (!x.is_number()) { err = typeErr(k, "[]int", x); break; }
          // Fractions are cut toward zero, so 3.9 is stored as 3.
          m.UniqueRowIDFields.push_back(int(x.get_double().value()));
        }
      } else if (!v.is_null()) err = typeErr(k, "[]int", v);
    }
    if (err) return err;
  }
  return m;
}

namespace {
// Parses the text and applies read to the root. The elements point into memory owned by p and are
// valid only while it lives, so read has to copy out all it keeps, as the readers here do with
// their strings and values.
template <class T, class F>
base::Result<T> parseDoc(std::string_view json, F read) {
  simdjson::dom::parser p;
  // simdjson reads a little past the end of its input. A string_view promises no such room, so the
  // text is copied into a padded buffer.
  simdjson::padded_string ps(json);
  JsonElem e;
  // Syntax errors end here with simdjson's own message; errors about the type of a key come from
  // read.
  if (auto err = p.parse(ps).get(e)) return base::Errorf("invalid JSON: %s", simdjson::error_message(err));
  return read(e);
}
}  // namespace

base::Result<FieldConfig> UnmarshalFieldConfig(std::string_view json) {
  return parseDoc<FieldConfig>(json, ReadFieldConfig);
}
base::Result<FrameMeta> UnmarshalFrameMeta(std::string_view json) {
  return parseDoc<FrameMeta>(json, ReadFrameMeta);
}

}  // namespace data
