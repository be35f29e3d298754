/*
 * Looks up object members by name, falling back to a case-insensitive match, and reads them with a
 * kind check. The typed getters go through get to FindLenient; a member of another kind, an
 * explicit null included, is treated like a missing one rather than as an error.
 */
#include "json/lenient.h"

#include "base/strings.h"

namespace json {

const Value* FindLenient(const Value& v, std::string_view key) {
  if (!v.isObject()) return nullptr;
  const Object& o = v.asObject();
  // The whole object is searched for the exact key first: with members "ID" and "id", a lookup of
  // "id" gives the second, though the loop below would stop at the first.
  if (const Value* exact = o.find(key)) return exact;
  for (const auto& [k, m] : o)
    if (base::EqualFoldASCII(k, key)) return &m;
  return nullptr;
}

std::string Lenient::getString(std::string_view key, std::string fallback) const {
  const Value* m = get(key);
  return m && m->isString() ? m->asString() : fallback;
}
bool Lenient::getBool(std::string_view key, bool fallback) const {
  const Value* m = get(key);
  return m && m->isBool() ? m->asBool() : fallback;
}
double Lenient::getNumber(std::string_view key, double fallback) const {
  const Value* m = get(key);
  return m && m->isNumber() ? m->asNumber() : fallback;
}
std::optional<std::string> Lenient::optString(std::string_view key) const {
  const Value* m = get(key);
  if (m && m->isString()) return m->asString();
  return std::nullopt;
}
std::optional<bool> Lenient::optBool(std::string_view key) const {
  const Value* m = get(key);
  if (m && m->isBool()) return m->asBool();
  return std::nullopt;
}
std::optional<double> Lenient::optNumber(std::string_view key) const {
  const Value* m = get(key);
  if (m && m->isNumber()) return m->asNumber();
  return std::nullopt;
}
Value Lenient::getObject(std::string_view key) const {
  const Value* m = get(key);
  return m && m->isObject() ? *m : Value::MakeObject();
}
Value Lenient::getArray(std::string_view key) const {
  const Value* m = get(key);
  return m && m->isArray() ? *m : Value::MakeArray();
}
// A missing member becomes an empty object, so calls to sub can be chained without null checks.
Lenient Lenient::sub(std::string_view key) const { return Lenient(getObject(key)); }

}  // namespace json
