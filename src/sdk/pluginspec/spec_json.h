// JSON form of the spec records: lenient reading (see lenient.h) and the
// editor form written back (record members in declaration order, map keys
// ascending, omit-when-empty members left out, "<>&" escaped).
#pragma once

#include <string>

#include "base/result.h"
#include "json/value.h"
#include "json/write.h"
#include "sdk/pluginspec/lenient.h"
#include "sdk/pluginspec/spec.h"

namespace pluginspec {

// Reading, one overload per record (found by LenientReader::read).
void readRecord(LenientReader& r, const json::Value& v, ShowIfDef& out);
void readRecord(LenientReader& r, const json::Value& v, VariableRef& out);
void readRecord(LenientReader& r, const json::Value& v, VariableOption& out);
void readRecord(LenientReader& r, const json::Value& v, Variable& out);
void readRecord(LenientReader& r, const json::Value& v, Link& out);
void readRecord(LenientReader& r, const json::Value& v, AuthMethodKey& out);
void readRecord(LenientReader& r, const json::Value& v, AuthFieldMetadata& out);
void readRecord(LenientReader& r, const json::Value& v, AuthMethod& out);
void readRecord(LenientReader& r, const json::Value& v, Server& out);
void readRecord(LenientReader& r, const json::Value& v, ErrorHandler& out);
void readRecord(LenientReader& r, const json::Value& v, Service& out);
void readRecord(LenientReader& r, const json::Value& v, FieldOverride& out);
void readRecord(LenientReader& r, const json::Value& v, QueryParsingOption& out);
void readRecord(LenientReader& r, const json::Value& v, Pagination& out);
void readRecord(LenientReader& r, const json::Value& v, LiveDef& out);
void readRecord(LenientReader& r, const json::Value& v, FetchOptionsParam& out);
void readRecord(LenientReader& r, const json::Value& v, FetchOptions& out);
void readRecord(LenientReader& r, const json::Value& v, QueryParamOption& out);
void readRecord(LenientReader& r, const json::Value& v, QueryParam& out);
void readRecord(LenientReader& r, const json::Value& v, Query& out);
void readRecord(LenientReader& r, const json::Value& v, HeaderValue& out);
void readRecord(LenientReader& r, const json::Value& v, SpecDefinitions& out);
void readRecord(LenientReader& r, const json::Value& v, Spec& out);

// Decodes a parsed document into a Spec (no validation).
base::Result<Spec> DecodeSpec(const json::Value& doc);

// Writing. Each appends the record's JSON to the writer.
void WriteJSON(json::Writer& w, const Spec& s);
void WriteJSON(json::Writer& w, const SpecDefinitions& d);
void WriteJSON(json::Writer& w, const Service& s);
void WriteJSON(json::Writer& w, const Server& s);
void WriteJSON(json::Writer& w, const AuthMethod& a);
void WriteJSON(json::Writer& w, const Variable& v);
void WriteJSON(json::Writer& w, const Query& q);
void WriteJSON(json::Writer& w, const QueryParam& p);

// The editor form as text; fails only for values JSON cannot hold (NaN).
base::Result<std::string> Marshal(const Spec& s);
base::Result<std::string> Marshal(const Query& q);

// Options the writer uses for the editor form: any-typed values (defaults,
// option values) write their objects with keys in ascending order, like maps.
json::WriteOptions EditorWriteOptions();

}  // namespace pluginspec
