/*
 * Reads and checks data source settings and works out which services they leave enabled. Text is
 * parsed, required to be an object and compared with a list of known keys; a settings file then
 * has its values checked by type and copied. Syntax and type errors end the work with an error
 * result, while an unknown key only adds a warning.
 */
#include "base/format.h"
#include "settings_file.h"

#include <fstream>
#include <cctype>
#include <set>
#include <sstream>

#include "json/parse.h"

namespace plumahost {

namespace {

// A key that LoadSettingsFile starts to read must be added here too, or it will be reported as
// ignored.
const std::set<std::string> kFileKeys = {"id", "uid", "name", "jsonData", "secureJsonData"};
const std::set<std::string> kJsonDataKeys = {"services", "variables", "enableSecureSocksProxy",
                                             "secureSocksProxyUsername", "timeout", "keepAlive"};

std::string joined(const std::set<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k;
  return out;
}

void warnUnknown(const json::Object& obj, const std::set<std::string>& known, const std::string& where,
                 std::vector<std::string>* warnings) {
  for (const auto& [k, v] : obj) {
    (void)v;
    if (known.count(k)) continue;
    // The hint is for keys placed one level too high, such as timeout next to jsonData instead of
    // inside it.
    std::string hint = where.find("jsonData") == std::string::npos && kJsonDataKeys.count(k) ? " (it belongs in jsonData)" : "";
    warnings->push_back("unknown key \"" + k + "\" in " + where + " is ignored" + hint + "; known keys: " + joined(known));
  }
}

// A JSON syntax error with the line and column of the offset the parser names.
base::Result<json::Value> parseWithPosition(const std::string& text, const std::string& what) {
  auto doc = json::Parse(text);
  if (doc.ok()) return doc;
  std::string msg = doc.error().Message();
  // If the message names no offset, the position reported is the end of the text.
  size_t pos = text.size();
  const std::string marker = " at offset ";
  if (size_t at = msg.find(marker); at != std::string::npos) {
    size_t digits = at + marker.size(), end = digits;
    while (end < msg.size() && std::isdigit(static_cast<unsigned char>(msg[end]))) end++;
    // At least one digit is required, since std::stoul throws on an empty string. "bad token at
    // offset 17" gives position 17 and leaves "bad token"; line and column replace the part cut
    // out.
    if (end > digits) {
      pos = std::stoul(msg.substr(digits, end - digits));
      msg.erase(at, end - at);
    }
  }
  return base::Errorf("%s is not valid JSON at %s: %s", what, LineAndColumn(text, pos), msg);
}

}  // namespace

std::string LineAndColumn(const std::string& text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < text.size(); i++) {
    if (text[i] == '\n') {
      line++;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // UTF-8 continuation bytes have the top bits 10 and are not counted, so a two-byte letter
      // such as é takes one column.
      column++;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The what argument names the source of the text in errors and warnings. The warnings pointer must
// not be null, as unknown keys are pushed through it.
base::Result<json::Value> ParseJsonData(const std::string& text, const std::string& what,
                                        std::vector<std::string>* warnings) {
  auto doc = parseWithPosition(text, what);
  if (!doc.ok()) return doc;
  if (!doc->isObject()) return base::Errorf("%s must be a JSON object", what);
  warnUnknown(doc->asObject(), kJsonDataKeys, what, warnings);
  return doc;
}

base::Result<DataSourceSettings> LoadSettingsFile(const std::string& path, std::vector<std::string>* warnings) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("cannot read settings file %s", path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  auto doc = parseWithPosition(text, "settings file " + path);
  if (!doc.ok()) return doc.error();
  if (!doc->isObject()) return base::Errorf("settings file %s must hold a JSON object", path);
  warnUnknown(doc->asObject(), kFileKeys, "settings file " + path, warnings);

  // Absent keys keep the defaults of the struct. A key that is present with the wrong type is an
  // error, and that includes null.
  DataSourceSettings s;
  auto wrongType = [&](const char* key, const char* want) {
    return base::Errorf("settings file %s: \"%s\" must be %s", path, key, want);
  };
  if (const json::Value* v = doc->find("id")) {
    if (!v->isNumber()) return wrongType("id", "a number");
    s.id = static_cast<int64_t>(v->asNumber());
  }
  if (const json::Value* v = doc->find("uid")) {
    if (!v->isString()) return wrongType("uid", "a string");
    s.uid = v->asString();
  }
  if (const json::Value* v = doc->find("name")) {
    if (!v->isString()) return wrongType("name", "a string");
    s.name = v->asString();
  }
  if (const json::Value* v = doc->find("jsonData")) {
    if (!v->isObject()) return wrongType("jsonData", "an object");
    warnUnknown(v->asObject(), kJsonDataKeys, "jsonData of " + path, warnings);
    // The object is taken over whole: unknown keys cause a warning but stay in it.
    s.jsonData = *v;
  }
  if (const json::Value* v = doc->find("secureJsonData")) {
    if (!v->isObject()) return wrongType("secureJsonData", "an object of strings");
    for (const auto& [k, val] : v->asObject()) {
      // Names the key but not its value, which keeps secret material out of the message.
      if (!val.isString()) return base::Errorf("settings file %s: secureJsonData \"%s\" must be a string", path, k);
      s.secure[k] = val.asString();
    }
  }
  return s;
}

// A service counts as enabled unless its entry has disabled set to the boolean true. A missing
// services object, a missing entry or a string "true" leaves it enabled. The result keeps the
// spec's order, and ids found only in the settings do not appear.
std::vector<std::string> EnabledServices(const std::vector<std::string>& specServices, const json::Value& jsonData) {
  std::vector<std::string> out;
  const json::Value* services = jsonData.find("services");
  for (const auto& id : specServices) {
    const json::Value* cfg = services ? services->find(id) : nullptr;
    const json::Value* disabled = cfg ? cfg->find("disabled") : nullptr;
    if (disabled && disabled->isBool() && disabled->asBool()) continue;
    out.push_back(id);
  }
  return out;
}

}  // namespace plumahost
