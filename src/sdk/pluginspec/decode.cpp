// Lenient reading of the spec records. Member names are the JSON keys.
#include "sdk/pluginspec/spec_json.h"

namespace pluginspec {

namespace {
// Shorthand: a member handler reading into `field`.
template <class T>
LenientReader::Member m(LenientReader& r, std::string_view name, T& field) {
  return {name, [&r, &field](const json::Value& v) { r.read(v, field); }};
}
}  // namespace

void readRecord(LenientReader& r, const json::Value& v, ShowIfDef& o) {
  r.record(v, "ShowIfDef", {m(r, "ref", o.ref), m(r, "equals", o.equals)});
}

void readRecord(LenientReader& r, const json::Value& v, VariableRef& o) {
  r.record(v, "VariableRef",
           {m(r, "ref", o.ref), m(r, "hidden", o.hidden), m(r, "required", o.required),
            m(r, "showIf", o.showIf)});
}

void readRecord(LenientReader& r, const json::Value& v, VariableOption& o) {
  r.record(v, "VariableOption",
           {m(r, "value", o.value), m(r, "label", o.label), m(r, "description", o.description)});
}

void readRecord(LenientReader& r, const json::Value& v, Variable& o) {
  r.record(v, "Variable",
           {m(r, "name", o.name), m(r, "description", o.description),
            m(r, "placeholder", o.placeholder), m(r, "default", o.defaultValue),
            m(r, "options", o.options)});
}

void readRecord(LenientReader& r, const json::Value& v, Link& o) {
  r.record(v, "Link",
           {m(r, "href", o.href), m(r, "text", o.text), m(r, "icon", o.icon), m(r, "role", o.role)});
}

void readRecord(LenientReader& r, const json::Value& v, AuthMethodKey& o) {
  r.record(v, "AuthMethodKey",
           {m(r, "key", o.key), m(r, "name", o.name), m(r, "description", o.description),
            m(r, "placeholder", o.placeholder), m(r, "prefix", o.prefix), m(r, "suffix", o.suffix),
            m(r, "in", o.in)});
}

void readRecord(LenientReader& r, const json::Value& v, AuthFieldMetadata& o) {
  r.record(v, "AuthFieldMetadata",
           {m(r, "label", o.label), m(r, "description", o.description),
            m(r, "placeholder", o.placeholder)});
}

void readRecord(LenientReader& r, const json::Value& v, AuthMethod& o) {
  r.record(v, "AuthMethod",
           {m(r, "name", o.name), m(r, "type", o.type), m(r, "description", o.description),
            m(r, "keys", o.keys), m(r, "tokenUrl", o.tokenUrl), m(r, "clientId", o.clientId),
            m(r, "scopes", o.scopes), m(r, "variables", o.variables), m(r, "links", o.links),
            m(r, "user", o.user), m(r, "password", o.password), m(r, "token", o.token),
            m(r, "showTLSOptions", o.showTLSOptions)});
}

void readRecord(LenientReader& r, const json::Value& v, Server& o) {
  r.record(v, "Server",
           {m(r, "name", o.name), m(r, "description", o.description), m(r, "url", o.url),
            m(r, "variables", o.variables), m(r, "authMethods", o.authMethods)});
}

void readRecord(LenientReader& r, const json::Value& v, ErrorHandler& o) {
  r.record(v, "ErrorHandler",
           {m(r, "errorFormat", o.errorFormat), m(r, "errorSelector", o.errorSelector)});
}

void readRecord(LenientReader& r, const json::Value& v, Service& o) {
  r.record(v, "Service",
           {m(r, "type", o.type), m(r, "name", o.name), m(r, "description", o.description),
            m(r, "servers", o.servers), m(r, "healthChecks", o.healthChecks),
            m(r, "queries", o.queries), m(r, "errorHandler", o.errorHandler)});
}

void readRecord(LenientReader& r, const json::Value& v, FieldOverride& o) {
  r.record(v, "FieldOverride",
           {m(r, "name", o.name), m(r, "alias", o.alias), m(r, "format", o.format),
            m(r, "timeFormat", o.timeFormat)});
}

void readRecord(LenientReader& r, const json::Value& v, QueryParsingOption& o) {
  r.record(v, "QueryParsingOption",
           {m(r, "format", o.format), m(r, "framer", o.framer),
            m(r, "rootSelector", o.rootSelector), m(r, "fieldOverrides", o.fieldOverrides)});
}

void readRecord(LenientReader& r, const json::Value& v, Pagination& o) {
  r.record(v, "Pagination",
           {m(r, "strategy", o.strategy), m(r, "maxPages", o.maxPages), m(r, "rel", o.rel),
            m(r, "offsetParam", o.offsetParam), m(r, "startOffset", o.startOffset),
            m(r, "sizeParam", o.sizeParam), m(r, "pageSize", o.pageSize),
            m(r, "totalSelector", o.totalSelector)});
}

void readRecord(LenientReader& r, const json::Value& v, FetchOptionsParam& o) {
  r.record(v, "FetchOptionsParam",
           {m(r, "type", o.type), m(r, "value", o.value), m(r, "template", o.templateText)});
}

void readRecord(LenientReader& r, const json::Value& v, FetchOptions& o) {
  r.record(v, "FetchOptions",
           {m(r, "query", o.query), m(r, "params", o.params), m(r, "valueField", o.valueField),
            m(r, "labelField", o.labelField), m(r, "descriptionField", o.descriptionField)});
}

void readRecord(LenientReader& r, const json::Value& v, QueryParamOption& o) {
  r.record(v, "QueryParamOption",
           {m(r, "value", o.value), m(r, "label", o.label), m(r, "description", o.description)});
}

void readRecord(LenientReader& r, const json::Value& v, QueryParam& o) {
  r.record(v, "QueryParam",
           {m(r, "name", o.name), m(r, "description", o.description),
            m(r, "placeholder", o.placeholder), m(r, "key", o.key), m(r, "type", o.type),
            m(r, "itemType", o.itemType), m(r, "component", o.component),
            m(r, "default", o.defaultValue), m(r, "in", o.in), m(r, "required", o.required),
            m(r, "hidden", o.hidden), m(r, "options", o.options),
            m(r, "fetchOptions", o.fetchOptions)});
}

void readRecord(LenientReader& r, const json::Value& v, Query& o) {
  r.record(v, "Query",
           {m(r, "name", o.name), m(r, "category", o.category), m(r, "description", o.description),
            m(r, "path", o.path), m(r, "method", o.method), m(r, "executor", o.executor),
            m(r, "bodyComposer", o.bodyComposer), m(r, "params", o.params),
            m(r, "healthCheckIf", o.healthCheckIf), m(r, "parsingOptions", o.parsingOptions),
            m(r, "pagination", o.pagination), m(r, "links", o.links),
            m(r, "errorHandler", o.errorHandler)});
}

void readRecord(LenientReader& r, const json::Value& v, SpecDefinitions& o) {
  r.record(v, "SpecDefinitions",
           {m(r, "variables", o.variables), m(r, "services", o.services),
            m(r, "servers", o.servers), m(r, "authMethods", o.authMethods),
            m(r, "queries", o.queries)});
}

void readRecord(LenientReader& r, const json::Value& v, Spec& o) {
  r.record(v, "Spec",
           {m(r, "name", o.name), m(r, "description", o.description), m(r, "version", o.version),
            m(r, "schemaVersion", o.schemaVersion), m(r, "services", o.services),
            m(r, "$defs", o.defs)});
}

base::Result<Spec> DecodeSpec(const json::Value& doc) {
  LenientReader r;
  Spec spec;
  r.read(doc, spec);
  if (r.failed()) return r.error();
  return spec;
}

}  // namespace pluginspec
