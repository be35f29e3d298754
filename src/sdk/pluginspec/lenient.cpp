/*
 * Checks JSON values against the types of C++ fields and keeps a path to the current member for
 * error messages. record pairs an object's members with handlers, which call read again for nested
 * values, so the path grows and shrinks with the recursion. Mismatches end in fault, which stores
 * the message and path. From then on stopped makes the remaining work return early, unless the
 * reader collects every fault.
 */
#include "sdk/pluginspec/lenient.h"

#include <cmath>

#include "base/format.h"
#include "base/strings.h"

namespace pluginspec {

namespace {

const char* kindName(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "boolean";
    case json::Kind::Number: return "number";
    case json::Kind::String: return "string";
    case json::Kind::Array: return "array";
    case json::Kind::Object: return "object";
  }
  return "value";
}

}  // namespace

void LenientReader::record(const json::Value& v, std::string_view type,
                           std::initializer_list<Member> members) {
  if (stopped() || v.isNull()) return;
  if (!v.isObject()) return typeError(v, type);
  for (const auto& [key, item] : v.asObject()) {
    if (stopped()) return;
    const Member* match = nullptr;
    for (const auto& m : members) {
      if (m.name == key) {
        match = &m;
        break;
      }
    }
    // The second pass runs only when no exact name was found: "tokenurl" fails above and matches
    // tokenUrl here.
    if (!match) {
      for (const auto& m : members) {
        if (base::EqualFoldASCII(m.name, key)) {
          match = &m;
          break;
        }
      }
    }
    if (!match) continue;  // unknown members are ignored
    // The path uses the declared spelling, so a bad "NAME" is reported as "name". The segment must
    // be in place before the handler runs and removed after it.
    path_.emplace_back(match->name);
    match->read(item);
    path_.pop_back();
  }
}

void LenientReader::read(const json::Value& v, std::string& out) {
  if (v.isNull()) return;
  if (!v.isString()) return typeError(v, "string");
  out = v.asString();
}

void LenientReader::read(const json::Value& v, bool& out) {
  if (v.isNull()) return;
  if (!v.isBool()) return typeError(v, "boolean");
  out = v.asBool();
}

void LenientReader::read(const json::Value& v, double& out) {
  if (v.isNull()) return;
  if (!v.isNumber()) return typeError(v, "number");
  out = v.asNumber();
}

void LenientReader::read(const json::Value& v, int64_t& out) {
  if (v.isNull()) return;
  if (!v.isNumber()) return typeError(v, "integer");
  double d = v.asNumber();
  // 2^63 is exactly representable; anything at or above it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  // The range test must precede the cast, since converting a double that does not fit is
  // undefined. -2^63 passes; 9223372036854775807 rounds up to 2^63 as a double and is refused.
  if (!std::isfinite(d) || std::trunc(d) != d || d >= kLimit || d < -kLimit) {
    return fault(base::Error::New(base::Sprintf("cannot read number %s into field %q of type integer",
                                                base::FormatFloat(d, 21), pathText())));
  }
  out = static_cast<int64_t>(d);
}

void LenientReader::read(const json::Value& v, FlattenOption& out) {
  if (v.isNull()) return;
  if (v.isBool()) {
    // False gives the same state as 0 levels.
    out = FlattenOption{v.asBool(), 0};
    return;
  }
  if (!v.isNumber()) return typeError(v, "boolean or number of levels");
  double d = v.asNumber();
  if (!std::isfinite(d) || std::trunc(d) != d || d < 0 || d > 1e9) {
    return fault(base::Error::New(base::Sprintf(
        "cannot read number %s into field %q: want true, false or a whole number of levels (0 or more)",
        base::FormatFloat(d, 21), pathText())));
  }
  out = FlattenOption{false, static_cast<int64_t>(d)};
}

void LenientReader::fault(base::Error err) {
  if (stopped()) return;
  // err is copied here and moved only below, so the list keeps its own message. When collecting,
  // err_ still holds the first fault.
  faults_.push_back({pathText(), err});
  if (!err_) {
    err_ = std::move(err);
    errPath_ = faults_.back().path;
  }
}

void LenientReader::typeError(const json::Value& v, std::string_view want) {
  fault(base::Error::New(
      base::Sprintf("cannot read %s into field %q of type %s", kindName(v), pathText(), want)));
}

std::string LenientReader::pathText() const {
  std::string out;
  for (const auto& s : path_) {
    // Index segments join without a dot: "params", "[2]", "name" gives params[2].name. The empty
    // test guards front against an empty key.
    if (!out.empty() && (s.empty() || s.front() != '[')) out += '.';
    out += s;
  }
  return out.empty() ? "(root)" : out;
}

}  // namespace pluginspec
