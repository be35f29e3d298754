// The JSON writer of this library: one growing buffer, compact output,
// the product's escaping rules ("<", ">", "&" as \u003c \u003e \u0026,
// invalid UTF-8 as \ufffd) and shortest round-trip floats.
#pragma once

#include <cstdint>
#include <cstring>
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
  void Reserve(size_t n) {
    if (n > buf_.size()) resizeBuffer(n);
  }
  void Raw(std::string_view s) {
    char* p = ensure(s.size());
    std::memcpy(p, s.data(), s.size());
    len_ += s.size();
  }
  void Raw(char c) {
    *ensure(1) = c;
    ++len_;
  }
  void Null() { Raw(std::string_view("null", 4)); }
  void Bool(bool b) { b ? Raw(std::string_view("true", 4)) : Raw(std::string_view("false", 5)); }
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
  void Key(std::string_view k) { String(k); Raw(':'); }

  size_t size() const { return len_; }
  void Truncate(size_t n) { if (n < len_) len_ = n; }
  const std::string& str() const { buf_.resize(len_); return buf_; }
  std::string Take() {
    buf_.resize(len_);
    len_ = 0;
    return std::move(buf_);
  }
  const base::Error& Err() const { return err_; }
  void Fail(base::Error e) { if (!err_) err_ = std::move(e); }

  // Room for n more bytes at the end; the caller writes them and calls
  // Commit(n). The buffer grows in large steps, so writers copy straight
  // into it instead of appending piece by piece.
  char* ensure(size_t n) {
    if (len_ + n > buf_.size()) grow(n);
    return buf_.data() + len_;
  }
  void Commit(size_t n) { len_ += n; }

 private:
  void grow(size_t n);
  void resizeBuffer(size_t n);
  mutable std::string buf_;  // [0, len_) is the output; the rest is room
  size_t len_ = 0;
  base::Error err_;
};

// Writes s escaped (without quotes) to dst, which must have room for
// 6 bytes per input byte; returns the bytes written.
size_t EscapeInto(char* dst, std::string_view s);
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
