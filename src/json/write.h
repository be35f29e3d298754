// Compact JSON writer with the product's output rules: no white space,
// object members in their stored order or (on request) keys in ascending
// byte order, "<", ">" and "&" escaped as \u003c \u003e \u0026, invalid
// UTF-8 replaced by \ufffd, numbers in their shortest round-trip form.
// NaN and infinities have no JSON form and make the write fail.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace json {

// When a number switches from plain decimal to exponent form. The default
// is the convention for JSON documents: plain unless abs < 1e-6 or
// abs >= 1e21; exponents without leading zeros after the sign ("1e-7",
// "1e+21").
struct FloatFormat {
  double smallAbs = 1e-6;
  double largeAbs = 1e21;
};

struct WriteOptions {
  bool sortKeys = false;    // object keys in ascending byte order
  bool escapeHtml = true;   // <, >, & as \u003c \u003e \u0026
  FloatFormat floats;
};

// The compact JSON text of v.
base::Result<std::string> Write(const Value& v, const WriteOptions& opts = {});
// Same with keys sorted (the encoding of generic maps).
base::Result<std::string> WriteSorted(const Value& v);

// Appends v to out; on error out holds a partial text.
base::Error AppendValue(std::string& out, const Value& v, const WriteOptions& opts = {});
// Length of the longest prefix of s that AppendString copies as it is: up
// to the first quote, backslash, control or non-ASCII byte (and, with
// escapeHtml, "<", ">" or "&").
size_t PlainPrefix(std::string_view s, bool escapeHtml = true);
// Appends s as a JSON string literal with the escapes above.
void AppendString(std::string& out, std::string_view s, bool escapeHtml = true);

// What a string literal escapes beyond '"', '\\' and control bytes (always
// escaped, \n \r \t in their short forms, the others as \u00XX).
struct StringEscapes {
  bool html = true;             // <, >, & as \u003c \u003e \u0026
  bool shortControls = false;   // \b and \f in their short forms (JSON.stringify's)
  bool checkUTF8 = true;        // invalid UTF-8 as \ufffd, U+2028 and U+2029 escaped
};
void AppendString(std::string& out, std::string_view s, const StringEscapes& escapes);
// Appends the number text; fails for NaN and infinities.
base::Error AppendNumber(std::string& out, double d, const FloatFormat& f = {});
// The number text of d, or an error for NaN and infinities.
base::Result<std::string> FormatNumber(double d, const FloatFormat& f = {});

// Streaming writer for typed records: members are written in the order the
// caller emits them. Separators are inserted automatically.
class Writer {
 public:
  explicit Writer(WriteOptions opts = {}) : opts_(opts) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Number(double d);   // NaN/Inf recorded as the writer's error
  Writer& Int(int64_t i);
  Writer& Uint(uint64_t u);
  Writer& Bool(bool b);
  Writer& Null();
  Writer& Raw(std::string_view json);  // already-encoded JSON text
  Writer& Val(const Value& v);

  // The first error met (NaN, infinity), or nil.
  const base::Error& error() const { return err_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void sep();
  WriteOptions opts_;
  std::string out_;
  base::Error err_;
  bool needComma_ = false;
  bool afterKey_ = false;
};

}  // namespace json
