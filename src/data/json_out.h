// The JSON writer of this library: one growing buffer, compact output,
// the product's escaping rules ("<", ">", "&" as \u003c \u003e \u0026,
// invalid UTF-8 as \ufffd) and shortest round-trip floats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "data/field_config.h"
#include "data/frame_meta.h"
#include "data/labels.h"
#include "json/value.h"

namespace data {

class JsonOut {
 public:
  void Reserve(size_t n) { buf_.reserve(n); }
  void Raw(std::string_view s) { buf_.append(s); }
  void Raw(char c) { buf_.push_back(c); }
  void Null() { buf_.append("null"); }
  void Bool(bool b) { buf_.append(b ? "true" : "false"); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Finite floats in the shortest form that reads back to the same value,
  // exponent form below 1e-6 or from 1e21 on; NaN/Inf set an error
  // ("json: unsupported value: NaN") and write null.
  void Float64(double v);
  void Float32(float v);
  // Float with the ConfFloat64 rules (NaN/Inf as null, %g-like form).
  void ConfFloat(double v);
  void String(std::string_view s);
  // "key": (the key is written escaped; most keys are literals).
  void Key(std::string_view k) { String(k); buf_.push_back(':'); }

  size_t size() const { return buf_.size(); }
  void Truncate(size_t n) { buf_.resize(n); }
  const std::string& str() const { return buf_; }
  std::string Take() { return std::move(buf_); }
  const base::Error& Err() const { return err_; }
  void Fail(base::Error e) { if (!err_) err_ = std::move(e); }

 private:
  std::string buf_;
  base::Error err_;
};

// Appends s escaped (without quotes) to out.
void AppendEscaped(std::string& out, std::string_view s);

// Object keys sorted; absent labels write as {}.
void WriteLabels(JsonOut& out, const Labels* labels);
// Objects written with sorted keys (the way decoded maps are written).
void WriteJSONValue(JsonOut& out, const json::Value& v);
void WriteFieldConfig(JsonOut& out, const FieldConfig& c);
void WriteFrameMeta(JsonOut& out, const FrameMeta& m);

// Whole documents; errors for values JSON can not carry.
base::Result<std::string> MarshalFieldConfig(const FieldConfig& c);
base::Result<std::string> MarshalFrameMeta(const FrameMeta& m);

}  // namespace data
