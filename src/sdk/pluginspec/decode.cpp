// Lenient reading of the spec records. Member names are the JSON keys.
#include "sdk/pluginspec/spec_json.h"

namespace pluginspec {

// The handlers made by field hold references to members of o, so o must outlive them; record runs
// them before it returns, which keeps this true. The overloads stay in namespace pluginspec
// because LenientReader::read finds them by argument-dependent lookup.
void readRecord(LenientReader& r, const json::Value& v, ShowIfDef& o) {
  r.record(v, "ShowIfDef", {r.field("ref", o.ref), r.field("equals", o.equals)});
}

// showIf is an optional record: null unsets it, while an empty object sets it with default fields,
// so its presence alone carries meaning.
void readRecord(LenientReader& r, const json::Value& v, VariableRef& o) {
  r.record(v, "VariableRef",
           {r.field("ref", o.ref), r.field("hidden", o.hidden), r.field("required", o.required),
            r.field("showIf", o.showIf)});
}

void readRecord(LenientReader& r, const json::Value& v, VariableOption& o) {
  r.record(v, "VariableOption",
           {r.field("value", o.value), r.field("label", o.label), r.field("description", o.description)});
}

// The key default is a C++ keyword, so it is bound to defaultValue. options keeps a null list
// apart from an empty one, and the encoder writes them back as null and [].
void readRecord(LenientReader& r, const json::Value& v, Variable& o) {
  r.record(v, "Variable",
           {r.field("name", o.name), r.field("description", o.description),
            r.field("placeholder", o.placeholder), r.field("default", o.defaultValue),
            r.field("options", o.options)});
}

void readRecord(LenientReader& r, const json::Value& v, Link& o) {
  r.record(v, "Link",
           {r.field("href", o.href), r.field("text", o.text), r.field("icon", o.icon), r.field("role", o.role)});
}

void readRecord(LenientReader& r, const json::Value& v, AuthMethodKey& o) {
  r.record(v, "AuthMethodKey",
           {r.field("key", o.key), r.field("name", o.name), r.field("description", o.description),
            r.field("placeholder", o.placeholder), r.field("prefix", o.prefix), r.field("suffix", o.suffix),
            r.field("in", o.in)});
}

void readRecord(LenientReader& r, const json::Value& v, AuthFieldMetadata& o) {
  r.record(v, "AuthFieldMetadata",
           {r.field("label", o.label), r.field("description", o.description),
            r.field("placeholder", o.placeholder)});
}

// user, password and token are plain records, not optionals. A null there makes record return at
// once, so their fields keep what they had, whereas a null for keys or scopes resets the list.
void readRecord(LenientReader& r, const json::Value& v, AuthMethod& o) {
  r.record(v, "AuthMethod",
           {r.field("name", o.name), r.field("type", o.type), r.field("description", o.description),
            r.field("keys", o.keys), r.field("tokenUrl", o.tokenUrl), r.field("clientId", o.clientId),
            r.field("scopes", o.scopes), r.field("variables", o.variables), r.field("links", o.links),
            r.field("user", o.user), r.field("password", o.password), r.field("token", o.token),
            r.field("showTLSOptions", o.showTLSOptions)});
}

// A repeated list member does not append: when "variables" and "VARIABLES" are both present, the
// later array replaces the earlier one whole.
void readRecord(LenientReader& r, const json::Value& v, Server& o) {
  r.record(v, "Server",
           {r.field("name", o.name), r.field("description", o.description), r.field("url", o.url),
            r.field("variables", o.variables), r.field("authMethods", o.authMethods)});
}

void readRecord(LenientReader& r, const json::Value& v, ErrorHandler& o) {
  r.record(v, "ErrorHandler",
           {r.field("errorFormat", o.errorFormat), r.field("errorSelector", o.errorSelector),
            r.field("bodyErrorSelector", o.bodyErrorSelector)});
}

// A repeated errorHandler is merged, since the second object is read into the record already
// there: {"errorFormat":"a"} and then {"errorSelector":"b"} leaves both set.
void readRecord(LenientReader& r, const json::Value& v, Service& o) {
  r.record(v, "Service",
           {r.field("type", o.type), r.field("name", o.name), r.field("description", o.description),
            r.field("servers", o.servers), r.field("healthChecks", o.healthChecks),
            r.field("queries", o.queries), r.field("errorHandler", o.errorHandler)});
}

void readRecord(LenientReader& r, const json::Value& v, FieldOverride& o) {
  r.record(v, "FieldOverride",
           {r.field("name", o.name), r.field("alias", o.alias), r.field("format", o.format),
            r.field("timeFormat", o.timeFormat)});
}

// flatten takes a boolean or a number of levels: true sets all, 2 sets levels to 2. header is
// optional, so a missing member can be told from an explicit false.
void readRecord(LenientReader& r, const json::Value& v, QueryParsingOption& o) {
  r.record(v, "QueryParsingOption",
           {r.field("format", o.format), r.field("framer", o.framer),
            r.field("rootSelector", o.rootSelector), r.field("fieldOverrides", o.fieldOverrides),
            r.field("columns", o.columns), r.field("flatten", o.flatten),
            r.field("responseType", o.responseType), r.field("header", o.header),
            r.field("delimiter", o.delimiter), r.field("comment", o.comment),
            r.field("skipInvalidLines", o.skipInvalidLines), r.field("xmlRowPath", o.xmlRowPath),
            r.field("responseHeaders", o.responseHeaders)});
}

// The integer fields refuse fractions: a pageSize of 50.0 reads as 50, while 50.5 is an error.
// startPage is optional, which keeps an explicit 0 distinct from no value.
void readRecord(LenientReader& r, const json::Value& v, Pagination& o) {
  r.record(v, "Pagination",
           {r.field("strategy", o.strategy), r.field("maxPages", o.maxPages), r.field("rel", o.rel),
            r.field("offsetParam", o.offsetParam), r.field("startOffset", o.startOffset),
            r.field("sizeParam", o.sizeParam), r.field("pageSize", o.pageSize),
            r.field("totalSelector", o.totalSelector), r.field("countSelector", o.countSelector),
            r.field("totalHeader", o.totalHeader), r.field("pageParam", o.pageParam),
            r.field("startPage", o.startPage), r.field("cursorSelector", o.cursorSelector),
            r.field("cursorParam", o.cursorParam), r.field("cursorIn", o.cursorIn)});
}

void readRecord(LenientReader& r, const json::Value& v, LiveDef& o) {
  r.record(v, "LiveDef", {r.field("interval", o.interval), r.field("mode", o.mode)});
}

// value takes any JSON value unchanged, so it cannot cause a type error. The key template is a C++
// keyword, hence templateText.
void readRecord(LenientReader& r, const json::Value& v, FetchOptionsParam& o) {
  r.record(v, "FetchOptionsParam",
           {r.field("type", o.type), r.field("value", o.value), r.field("template", o.templateText)});
}

// The keys inside params are data and keep their exact spelling, so "Id" and "ID" make two
// entries, unlike the member names listed here.
void readRecord(LenientReader& r, const json::Value& v, FetchOptions& o) {
  r.record(v, "FetchOptions",
           {r.field("query", o.query), r.field("params", o.params), r.field("valueField", o.valueField),
            r.field("labelField", o.labelField), r.field("descriptionField", o.descriptionField)});
}

void readRecord(LenientReader& r, const json::Value& v, QueryParamOption& o) {
  r.record(v, "QueryParamOption",
           {r.field("value", o.value), r.field("label", o.label), r.field("description", o.description)});
}

// default and hidden are kept as raw JSON, so code that uses them must check their kind first. A
// null default is stored as null, which the encoder treats as absent.
void readRecord(LenientReader& r, const json::Value& v, QueryParam& o) {
  r.record(v, "QueryParam",
           {r.field("name", o.name), r.field("description", o.description),
            r.field("placeholder", o.placeholder), r.field("key", o.key), r.field("type", o.type),
            r.field("itemType", o.itemType), r.field("component", o.component),
            r.field("default", o.defaultValue), r.field("in", o.in), r.field("required", o.required),
            r.field("hidden", o.hidden), r.field("options", o.options),
            r.field("fetchOptions", o.fetchOptions), r.field("expression", o.expression),
            r.field("explode", o.explode)});
}

// parsingOptions is a plain record and exists even when its member is missing; pagination,
// errorHandler and live stay unset until a non-null value arrives.
void readRecord(LenientReader& r, const json::Value& v, Query& o) {
  r.record(v, "Query",
           {r.field("name", o.name), r.field("category", o.category), r.field("description", o.description),
            r.field("path", o.path), r.field("method", o.method), r.field("executor", o.executor),
            r.field("bodyComposer", o.bodyComposer), r.field("params", o.params),
            r.field("healthCheckIf", o.healthCheckIf), r.field("parsingOptions", o.parsingOptions),
            r.field("pagination", o.pagination), r.field("links", o.links),
            r.field("errorHandler", o.errorHandler), r.field("headers", o.headers),
            r.field("live", o.live)});
}

void readRecord(LenientReader& r, const json::Value& v, HeaderValue& o) {
  // The string form must be caught before record, which would report it as a type error. It
  // replaces the whole value, so secret ends up false even if o was secret before.
  if (v.isString()) {
    o = HeaderValue{v.asString(), false};
    return;
  }
  // Null leaves o alone, and a number or array is reported as a type error. An object without
  // "secret" keeps the flag o already had.
  r.record(v, "HeaderValue", {r.field("value", o.value), r.field("secret", o.secret)});
}

// An entry is created before its value is read, so {"queries":{"q":null}} still yields a default
// Query under q. An empty object marks a map as given, unlike null.
void readRecord(LenientReader& r, const json::Value& v, SpecDefinitions& o) {
  r.record(v, "SpecDefinitions",
           {r.field("variables", o.variables), r.field("services", o.services),
            r.field("servers", o.servers), r.field("authMethods", o.authMethods),
            r.field("queries", o.queries)});
}

void readRecord(LenientReader& r, const json::Value& v, Spec& o) {
  r.record(v, "Spec",
           {r.field("name", o.name), r.field("description", o.description), r.field("version", o.version),
            r.field("schemaVersion", o.schemaVersion), r.field("services", o.services),
            r.field("$defs", o.defs)});
}

base::Result<Spec> DecodeSpec(const json::Value& doc) {
  LenientReader r;
  Spec spec;
  // A null document reads nothing and still succeeds with a default Spec; an array fails with
  // "(root)" as its path.
  r.read(doc, spec);
  // read returns nothing, so the outcome is known only from the reader afterwards. On failure the
  // partly filled spec is dropped.
  if (r.failed()) return r.error();
  return spec;
}

}  // namespace pluginspec
