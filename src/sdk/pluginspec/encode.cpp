// The editor form of the spec records. Members are written in declaration
// order; "omit" members are left out when empty, the others are always
// written (an absent list or map as null).
#include "sdk/pluginspec/spec_json.h"

namespace pluginspec {

namespace {

// These overloads sit in an unnamed namespace, which argument-dependent lookup does not search.
// The list, map, optional and nested templates find them only because they are declared first, so
// a new private record type needs its own line here or its use in those templates will not
// compile.
void writeRecord(json::Writer& w, const ShowIfDef& s);
void writeRecord(json::Writer& w, const VariableRef& v);
void writeRecord(json::Writer& w, const VariableOption& o);
void writeRecord(json::Writer& w, const Link& l);
void writeRecord(json::Writer& w, const AuthMethodKey& k);
void writeRecord(json::Writer& w, const AuthFieldMetadata& a);
void writeRecord(json::Writer& w, const ErrorHandler& e);
void writeRecord(json::Writer& w, const FieldOverride& f);
void writeRecord(json::Writer& w, const QueryParsingOption& p);
void writeRecord(json::Writer& w, const Pagination& p);
void writeRecord(json::Writer& w, const LiveDef& l);
void writeRecord(json::Writer& w, const FetchOptionsParam& p);
void writeRecord(json::Writer& w, const FetchOptions& f);
void writeRecord(json::Writer& w, const QueryParamOption& o);
void writeRecord(json::Writer& w, const HeaderValue& h);
// Lets list write plain strings, such as the scopes of an AuthMethod, through the same call as
// records.
void writeRecord(json::Writer& w, const std::string& s) { w.String(s); }
// Forwards to WriteJSON for types that have a public writer, so a list of Query or a map of
// Service works like one of private records. The return type removes this template from overload
// resolution when no WriteJSON accepts T.
template <class T>
auto writeRecord(json::Writer& w, const T& t) -> decltype(WriteJSON(w, t)) {
  WriteJSON(w, t);
}

// Member writers. `always` members are written even when empty.
void str(json::Writer& w, std::string_view key, const std::string& s, bool omitEmpty) {
  if (omitEmpty && s.empty()) return;
  w.Key(key).String(s);
}
// With omitEmpty, false and "not given" look the same in the output. Where the difference matters,
// the field is a std::optional and the caller tests it before calling with omission off.
void boolean(json::Writer& w, std::string_view key, bool b, bool omitEmpty) {
  if (omitEmpty && !b) return;
  w.Key(key).Bool(b);
}
// Omission drops 0 as well, so a startOffset of 0 leaves no trace, and a reader falls back to
// whatever its field already holds.
void integer(json::Writer& w, std::string_view key, int64_t i, bool omitEmpty) {
  if (omitEmpty && i == 0) return;
  w.Key(key).Int(i);
}
// Any JSON value: null means absent.
void any(json::Writer& w, std::string_view key, const json::Value& v, bool omitEmpty) {
  // With omission off, a null value is still written, as the key followed by null.
  if (omitEmpty && v.isNull()) return;
  w.Key(key).Val(v);
}
// Under kAlways the output tells two empty states apart: an absent list gives null, a given but
// empty one gives []. Under kOmit an empty list leaves no key, so that difference is lost.
template <class T>
void list(json::Writer& w, std::string_view key, const List<T>& l, bool omitEmpty) {
  if (omitEmpty && l.empty()) return;
  w.Key(key);
  // The key is already out at this point, so each path from here must write exactly one value.
  if (l.isNull()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : l) writeRecord(w, item);
  w.EndArray();
}
// Follows the same rules as list, with null for an absent map and {} for a given but empty one.
template <class T>
void map(json::Writer& w, std::string_view key, const Map<T>& m, bool omitEmpty) {
  if (omitEmpty && m.empty()) return;
  w.Key(key);
  if (m.isNull()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : m) {  // std::map: ascending byte order
    w.Key(k);
    // The overload is picked by the map's value type: headers use the private HeaderValue writer,
    // while the maps in SpecDefinitions go through WriteJSON.
    writeRecord(w, v);
  }
  w.EndObject();
}
// Presence decides, not content: a set record whose own members are all omitted still appears as
// {}. Decoding that sets the optional again, so the state survives a round trip.
template <class T>
void optional(json::Writer& w, std::string_view key, const std::optional<T>& o) {
  if (!o) return;
  w.Key(key);
  writeRecord(w, *o);
}
// For records held by value, which have no unset state. The key is written even when the result is
// {}.
template <class T>
void nested(json::Writer& w, std::string_view key, const T& t) {
  w.Key(key);
  writeRecord(w, t);
}

// Names for the omitEmpty argument, so that each member line below shows its policy. Changing one
// changes the output format for that member.
constexpr bool kOmit = true;
constexpr bool kAlways = false;

void writeRecord(json::Writer& w, const ShowIfDef& s) {
  w.BeginObject();
  str(w, "ref", s.ref, kAlways);
  str(w, "equals", s.equals, kAlways);
  w.EndObject();
}

// hidden and required are written even when false; only showIf can be missing, when it is unset.
void writeRecord(json::Writer& w, const VariableRef& v) {
  w.BeginObject();
  str(w, "ref", v.ref, kAlways);
  boolean(w, "hidden", v.hidden, kAlways);
  boolean(w, "required", v.required, kAlways);
  optional(w, "showIf", v.showIf);
  w.EndObject();
}

void writeRecord(json::Writer& w, const VariableOption& o) {
  w.BeginObject();
  str(w, "value", o.value, kAlways);
  str(w, "label", o.label, kAlways);
  str(w, "description", o.description, kAlways);
  w.EndObject();
}

void writeRecord(json::Writer& w, const Link& l) {
  w.BeginObject();
  str(w, "href", l.href, kAlways);
  str(w, "text", l.text, kAlways);
  str(w, "icon", l.icon, kAlways);
  str(w, "role", l.role, kAlways);
  w.EndObject();
}

void writeRecord(json::Writer& w, const AuthMethodKey& k) {
  w.BeginObject();
  str(w, "key", k.key, kAlways);
  str(w, "name", k.name, kAlways);
  str(w, "description", k.description, kAlways);
  str(w, "placeholder", k.placeholder, kAlways);
  str(w, "prefix", k.prefix, kAlways);
  str(w, "suffix", k.suffix, kAlways);
  str(w, "in", k.in, kAlways);
  w.EndObject();
}

// Every member can be omitted, so a record with no text becomes {}, as happens for an unused user,
// password or token in AuthMethod.
void writeRecord(json::Writer& w, const AuthFieldMetadata& a) {
  w.BeginObject();
  str(w, "label", a.label, kOmit);
  str(w, "description", a.description, kOmit);
  str(w, "placeholder", a.placeholder, kOmit);
  w.EndObject();
}

void writeRecord(json::Writer& w, const ErrorHandler& e) {
  w.BeginObject();
  str(w, "errorFormat", e.errorFormat, kOmit);
  str(w, "errorSelector", e.errorSelector, kOmit);
  str(w, "bodyErrorSelector", e.bodyErrorSelector, kOmit);
  w.EndObject();
}

void writeRecord(json::Writer& w, const FieldOverride& f) {
  w.BeginObject();
  str(w, "name", f.name, kOmit);
  str(w, "alias", f.alias, kOmit);
  str(w, "format", f.format, kOmit);
  str(w, "timeFormat", f.timeFormat, kOmit);
  w.EndObject();
}

void writeRecord(json::Writer& w, const QueryParsingOption& p) {
  w.BeginObject();
  str(w, "format", p.format, kOmit);
  str(w, "framer", p.framer, kOmit);
  str(w, "rootSelector", p.rootSelector, kOmit);
  list(w, "fieldOverrides", p.fieldOverrides, kOmit);
  list(w, "columns", p.columns, kOmit);
  // One key carries either form: all gives true, otherwise the level count is written, so 2 gives
  // 2. False and 0 levels are the same state and both leave the key out, which reads back
  // unchanged into a fresh record.
  if (p.flatten.all) boolean(w, "flatten", true, kOmit);
  else integer(w, "flatten", p.flatten.levels, kOmit);
  str(w, "responseType", p.responseType, kOmit);
  // Omission must stay off here: the optional has already settled whether the member was given,
  // and kOmit would drop an explicit false.
  if (p.header) boolean(w, "header", *p.header, false);
  str(w, "delimiter", p.delimiter, kOmit);
  str(w, "comment", p.comment, kOmit);
  boolean(w, "skipInvalidLines", p.skipInvalidLines, kOmit);
  str(w, "xmlRowPath", p.xmlRowPath, kOmit);
  list(w, "responseHeaders", p.responseHeaders, kOmit);
  w.EndObject();
}

void writeRecord(json::Writer& w, const Pagination& p) {
  w.BeginObject();
  // The one member written even when empty, so a Pagination that is present never turns into {}.
  str(w, "strategy", p.strategy, kAlways);
  integer(w, "maxPages", p.maxPages, kOmit);
  str(w, "rel", p.rel, kOmit);
  str(w, "offsetParam", p.offsetParam, kOmit);
  integer(w, "startOffset", p.startOffset, kOmit);
  str(w, "sizeParam", p.sizeParam, kOmit);
  integer(w, "pageSize", p.pageSize, kOmit);
  str(w, "totalSelector", p.totalSelector, kOmit);
  str(w, "countSelector", p.countSelector, kOmit);
  str(w, "totalHeader", p.totalHeader, kOmit);
  str(w, "pageParam", p.pageParam, kOmit);
  // As with header, the test on the optional replaces omission, so a start page of 0 is kept while
  // an unset one is left out.
  if (p.startPage) integer(w, "startPage", *p.startPage, false);
  str(w, "cursorSelector", p.cursorSelector, kOmit);
  str(w, "cursorParam", p.cursorParam, kOmit);
  str(w, "cursorIn", p.cursorIn, kOmit);
  w.EndObject();
}

void writeRecord(json::Writer& w, const LiveDef& l) {
  w.BeginObject();
  str(w, "interval", l.interval, kOmit);
  str(w, "mode", l.mode, kOmit);
  w.EndObject();
}

void writeRecord(json::Writer& w, const FetchOptionsParam& p) {
  w.BeginObject();
  str(w, "type", p.type, kAlways);
  // Written even when null, so value is present in the output for every parameter type.
  any(w, "value", p.value, kAlways);
  str(w, "template", p.templateText, kOmit);
  w.EndObject();
}

void writeRecord(json::Writer& w, const FetchOptions& f) {
  w.BeginObject();
  str(w, "query", f.query, kOmit);
  map(w, "params", f.params, kOmit);
  str(w, "valueField", f.valueField, kOmit);
  str(w, "labelField", f.labelField, kOmit);
  str(w, "descriptionField", f.descriptionField, kOmit);
  w.EndObject();
}

void writeRecord(json::Writer& w, const QueryParamOption& o) {
  w.BeginObject();
  any(w, "value", o.value, kAlways);
  str(w, "label", o.label, kAlways);
  str(w, "description", o.description, kAlways);
  w.EndObject();
}

// A plain header as its value; a secret one as a record saying so.
void writeRecord(json::Writer& w, const HeaderValue& h) {
  // The string form is what readRecord turns back into a value with secret false, so nothing is
  // lost. A secret header needs the object form, because a bare string would read back as not
  // secret.
  if (!h.secret) {
    w.String(h.value);
    return;
  }
  w.BeginObject();
  str(w, "value", h.value, kAlways);
  boolean(w, "secret", h.secret, kAlways);
  w.EndObject();
}

}  // namespace

// The writers from here on are outside the unnamed namespace, so the forwarding writeRecord
// template can reach them from list, map and nested.
void WriteJSON(json::Writer& w, const Variable& v) {
  w.BeginObject();
  str(w, "name", v.name, kAlways);
  str(w, "description", v.description, kAlways);
  str(w, "placeholder", v.placeholder, kAlways);
  str(w, "default", v.defaultValue, kAlways);
  list(w, "options", v.options, kAlways);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const AuthMethod& a) {
  w.BeginObject();
  str(w, "name", a.name, kAlways);
  str(w, "type", a.type, kAlways);
  str(w, "description", a.description, kOmit);
  list(w, "keys", a.keys, kOmit);
  str(w, "tokenUrl", a.tokenUrl, kAlways);
  str(w, "clientId", a.clientId, kAlways);
  list(w, "scopes", a.scopes, kAlways);
  list(w, "variables", a.variables, kAlways);
  list(w, "links", a.links, kOmit);
  // These three are held by value and so always appear, as {} when nothing is set.
  nested(w, "user", a.user);
  nested(w, "password", a.password);
  nested(w, "token", a.token);
  boolean(w, "showTLSOptions", a.showTLSOptions, kAlways);
  w.EndObject();
}

// Servers that refer to nothing still show it: absent variables and authMethods are written as
// null.
void WriteJSON(json::Writer& w, const Server& s) {
  w.BeginObject();
  str(w, "name", s.name, kAlways);
  str(w, "description", s.description, kAlways);
  str(w, "url", s.url, kAlways);
  list(w, "variables", s.variables, kAlways);
  list(w, "authMethods", s.authMethods, kAlways);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Service& s) {
  w.BeginObject();
  str(w, "type", s.type, kAlways);
  str(w, "name", s.name, kAlways);
  str(w, "description", s.description, kAlways);
  list(w, "servers", s.servers, kAlways);
  list(w, "healthChecks", s.healthChecks, kAlways);
  list(w, "queries", s.queries, kAlways);
  // The optional leaves the key out when unset, unlike the three lists above, which show null.
  optional(w, "errorHandler", s.errorHandler);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const QueryParam& p) {
  w.BeginObject();
  str(w, "name", p.name, kAlways);
  str(w, "description", p.description, kAlways);
  str(w, "placeholder", p.placeholder, kAlways);
  str(w, "key", p.key, kAlways);
  str(w, "type", p.type, kAlways);
  str(w, "itemType", p.itemType, kAlways);
  str(w, "component", p.component, kAlways);
  // A null default is left out, whereas hidden below is written even when null. An empty string or
  // false is not null, so such a default is kept.
  any(w, "default", p.defaultValue, kOmit);
  str(w, "in", p.in, kAlways);
  boolean(w, "required", p.required, kAlways);
  any(w, "hidden", p.hidden, kAlways);
  list(w, "options", p.options, kAlways);
  optional(w, "fetchOptions", p.fetchOptions);
  str(w, "expression", p.expression, kOmit);
  boolean(w, "explode", p.explode, kOmit);
  w.EndObject();
}

// With nothing set, only params, as null, and parsingOptions, as {}, are written.
void WriteJSON(json::Writer& w, const Query& q) {
  w.BeginObject();
  str(w, "name", q.name, kOmit);
  str(w, "category", q.category, kOmit);
  str(w, "description", q.description, kOmit);
  str(w, "path", q.path, kOmit);
  str(w, "method", q.method, kOmit);
  str(w, "executor", q.executor, kOmit);
  str(w, "bodyComposer", q.bodyComposer, kOmit);
  list(w, "params", q.params, kAlways);
  optional(w, "healthCheckIf", q.healthCheckIf);
  nested(w, "parsingOptions", q.parsingOptions);
  optional(w, "pagination", q.pagination);
  list(w, "links", q.links, kOmit);
  optional(w, "errorHandler", q.errorHandler);
  map(w, "headers", q.headers, kOmit);
  optional(w, "live", q.live);
  w.EndObject();
}

// No map here can be omitted, so an empty set of definitions still lists all five keys.
void WriteJSON(json::Writer& w, const SpecDefinitions& d) {
  w.BeginObject();
  map(w, "variables", d.variables, kAlways);
  map(w, "services", d.services, kAlways);
  map(w, "servers", d.servers, kAlways);
  map(w, "authMethods", d.authMethods, kAlways);
  map(w, "queries", d.queries, kAlways);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Spec& s) {
  w.BeginObject();
  str(w, "name", s.name, kOmit);
  str(w, "description", s.description, kOmit);
  str(w, "version", s.version, kOmit);
  str(w, "schemaVersion", s.schemaVersion, kOmit);
  // Unlike services in SpecDefinitions, an empty list is left out here, so [] and a missing member
  // give the same output.
  list(w, "services", s.services, kOmit);
  nested(w, "$defs", s.defs);
  w.EndObject();
}

// Code that drives WriteJSON with its own writer needs these options to get the same text as
// Marshal.
json::WriteOptions EditorWriteOptions() {
  json::WriteOptions o;
  o.sortKeys = true;
  o.escapeHtml = true;
  return o;
}

namespace {
template <class T>
base::Result<std::string> marshal(const T& t) {
  json::Writer w(EditorWriteOptions());
  WriteJSON(w, t);
  // The writer keeps its error until asked, so one check after the whole tree is enough. It must
  // come before take, so that a failed write returns the error instead of text.
  if (w.error()) return w.error();
  return w.take();
}
}  // namespace

// Only Spec and Query have a public Marshal; another type with a WriteJSON needs one such line.
base::Result<std::string> Marshal(const Spec& s) { return marshal(s); }
base::Result<std::string> Marshal(const Query& q) { return marshal(q); }

}  // namespace pluginspec
