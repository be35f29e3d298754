#include "sdk/pluginspec/strictcheck/schema_faults.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "base/format.h"
#include "json/parse.h"
#include "json/write.h"
#include "sdk/pluginspec/strictcheck/spec_schema.h"

namespace strictcheck {

namespace {

namespace ps = pluginspec;

// The schema constrains nothing deeper than a dozen levels; below this
// depth values (free-form defaults and the like) are left out of the copy,
// so that a deeply nested document cannot exhaust the stack.
constexpr int kCopyDepth = 48;

// valijson reads documents through adapters of known JSON libraries; the
// spec is copied into one. Whole numbers become integers so that the
// schema's "integer" accepts 3 and 3.0 alike, as JSON Schema wants.
nlohmann::json toNlohmann(const json::Value& v, int depth = 0) {
  if (depth > kCopyDepth) return nullptr;
  switch (v.kind()) {
    case json::Kind::Null: return nullptr;
    case json::Kind::Bool: return v.asBool();
    case json::Kind::Number: {
      double d = v.asNumber();
      if (std::trunc(d) == d && std::fabs(d) < 9.0e15) return static_cast<int64_t>(d);
      return d;
    }
    case json::Kind::String: return v.asString();
    case json::Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : v.asArray()) out.push_back(toNlohmann(item, depth + 1));
      return out;
    }
    case json::Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, item] : v.asObject()) out[k] = toNlohmann(item, depth + 1);
      return out;
    }
  }
  return nullptr;
}

std::string quoted(const json::Value& v) {
  auto text = json::Write(v, json::WriteOptions{false, false, {}});
  return text.ok() ? *text : "?";
}

const char* kindName(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "a boolean";
    case json::Kind::Number: return "a number";
    case json::Kind::String: return "a text";
    case json::Kind::Array: return "a list";
    case json::Kind::Object: return "an object";
  }
  return "a value";
}

// A schema node with its "$ref" followed (local references only).
const json::Value* resolved(const json::Value& root, const json::Value* node) {
  for (int hops = 0; node && hops < 16; ++hops) {
    const json::Value* ref = node->find("$ref");
    if (!ref || !ref->isString() || ref->asString().rfind("#/", 0) != 0) return node;
    const json::Value* at = &root;
    std::string pointer = ref->asString().substr(2);
    size_t start = 0;
    while (at && start <= pointer.size()) {
      size_t end = pointer.find('/', start);
      if (end == std::string::npos) end = pointer.size();
      at = at->find(pointer.substr(start, end - start));
      start = end + 1;
    }
    node = at;
  }
  return node;
}

// One step of a failure's place: the document value there and the schema
// that governs it (nullptr when the schema says nothing about it).
struct Place {
  std::string path;  // "$defs.queries.q" ("" at the top)
  const json::Value* value = nullptr;
  const json::Value* schema = nullptr;
  std::vector<size_t> order;  // member and element indices: the place in document order
};

size_t memberIndex(const json::Value* object, const std::string& key) {
  if (!object || !object->isObject()) return 0;
  const json::Object& members = object->asObject();
  for (size_t i = 0; i < members.size(); ++i)
    if (members[i].first == key) return i;
  return members.size();
}

// A finding with its place in document order, for sorting.
struct Finding {
  std::vector<size_t> order;
  ps::SpecFault fault;
};

Place placeOf(const json::Value& doc, const json::Value& schemaRoot, const std::vector<std::string>& context) {
  Place p{"", &doc, resolved(schemaRoot, &schemaRoot), {}};
  for (size_t i = 1; i < context.size(); ++i) {  // context[0] is "<root>"
    std::string step = context[i];
    if (step.size() >= 2 && step.front() == '[' && step.back() == ']') step = step.substr(1, step.size() - 2);
    const json::Value* next = nullptr;
    const json::Value* sub = nullptr;
    if (p.value && p.value->isArray()) {
      size_t index = 0;
      bool digits = !step.empty() && std::all_of(step.begin(), step.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits) index = std::stoul(step);
      next = digits ? p.value->at(index) : nullptr;
      p.path += ps::IndexSegment(index);
      p.order.push_back(index);
      if (p.schema) sub = p.schema->find("items");
    } else {
      next = p.value ? p.value->find(step) : nullptr;
      p.order.push_back(memberIndex(p.value, step));
      p.path += p.path.empty() && ps::KeySegment(step).front() == '.' ? step : ps::KeySegment(step);
      if (p.schema) {
        const json::Value* props = p.schema->find("properties");
        sub = props ? props->find(step) : nullptr;
        if (!sub) {
          const json::Value* extra = p.schema->find("additionalProperties");
          if (extra && extra->isObject()) sub = extra;
        }
      }
    }
    p.value = next;
    p.schema = sub ? resolved(schemaRoot, sub) : nullptr;
  }
  return p;
}

std::string child(const std::string& path, const std::string& key) {
  std::string seg = ps::KeySegment(key);
  return path.empty() && seg.front() == '.' ? key : path + seg;
}

size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The known member closest to an unknown one, when it is close enough to
// be a typing error (letter case counts as no difference).
std::string suggestion(const std::string& unknown, const json::Value& props) {
  std::string best;
  size_t bestDistance = 3;
  for (const auto& [name, _] : props.asObject()) {
    size_t d = editDistance(unknown, name);
    if (d < bestDistance) {
      best = name;
      bestDistance = d;
    }
  }
  return best;
}

// Every member of an object that its schema does not know.
void unknownMembers(const Place& p, std::vector<Finding>& out) {
  if (!p.value || !p.value->isObject() || !p.schema) return;
  const json::Value* props = p.schema->find("properties");
  static const json::Value kNone = json::Value::MakeObject();
  if (!props || !props->isObject()) props = &kNone;
  for (const auto& [name, _] : p.value->asObject()) {
    if (props->find(name)) continue;
    std::string message = base::Sprintf("unknown member %s", quoted(json::Value(name)));
    if (auto near = suggestion(name, *props); !near.empty())
      message += base::Sprintf(" (did you mean %s?)", quoted(json::Value(near)));
    std::vector<size_t> order = p.order;
    order.push_back(memberIndex(p.value, name));
    out.push_back({std::move(order), {child(p.path, name), message}});
  }
}

std::string typeWanted(const json::Value* schema) {
  if (!schema) return "";
  const json::Value* type = schema->find("type");
  if (type && type->isString()) return type->asString();
  if (type && type->isArray()) {
    std::string all;
    for (const auto& t : type->asArray())
      if (t.isString()) all += (all.empty() ? "" : " or ") + t.asString();
    return all;
  }
  return "";
}

// The message for one of valijson's findings, in this system's words;
// empty for the findings that only repeat a deeper one.
std::vector<Finding> translate(const Place& p, const std::string& description) {
  auto starts = [&](std::string_view prefix) { return description.rfind(prefix, 0) == 0; };
  std::vector<Finding> out;
  if (starts("Failed to validate")) return out;
  if (starts("Object contains a property that could not be validated")) {
    unknownMembers(p, out);
    return out;
  }
  std::string message;
  if (starts("Failed to match against any enum values") && p.value && p.schema && p.schema->find("enum")) {
    std::string allowed;
    for (const auto& v : p.schema->find("enum")->asArray()) {
      if (v.isString() && v.asString().empty()) continue;  // the empty default is not worth naming
      allowed += (allowed.empty() ? "" : ", ") + quoted(v);
    }
    message = base::Sprintf("%s is not one of %s", quoted(*p.value), allowed);
  } else if (starts("Failed to match regex") && p.value && p.schema && p.schema->find("description")) {
    message = base::Sprintf("%s is not allowed: %s", quoted(*p.value), p.schema->find("description")->asString());
  } else if (starts("Missing required property '")) {
    std::string name = description.substr(27);
    name = name.substr(0, name.find('\''));
    return {{p.order, {p.path, base::Sprintf("missing member %s", quoted(json::Value(name)))}}};
  } else if (starts("Value type not permitted") && p.value) {
    message = base::Sprintf("%s is not allowed here", kindName(*p.value));
    if (auto want = typeWanted(p.schema); !want.empty()) message += " (want " + want + ")";
  } else if (starts("String should be no fewer than") && p.value && p.value->isString() && p.value->asString().empty()) {
    message = "an empty text is not allowed here";
  } else if (!description.empty()) {
    message = description;
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    if (message.back() == '.') message.pop_back();
  }
  out.push_back({p.order, {p.path, message}});
  return out;
}

}  // namespace

std::vector<ps::SpecFault> SchemaFaults(const json::Value& doc) {
  auto schemaDoc = json::Parse(SpecSchemaJSON());
  if (!schemaDoc.ok()) return {{"", "the compiled-in schema is not JSON: " + schemaDoc.error().Message()}};
  nlohmann::json schemaJson = toNlohmann(*schemaDoc);
  nlohmann::json target = toNlohmann(doc);

  valijson::Schema schema;
  valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
  try {
    parser.populateSchema(valijson::adapters::NlohmannJsonAdapter(schemaJson), schema);
  } catch (const std::exception& e) {
    return {{"", std::string("the compiled-in schema cannot be read: ") + e.what()}};
  }
  valijson::Validator validator(valijson::Validator::kStrongTypes);
  valijson::ValidationResults results;
  if (validator.validate(schema, valijson::adapters::NlohmannJsonAdapter(target), &results)) return {};

  // valijson reports a finding together with one line for each enclosing
  // member; those are dropped, and a place is named once per message.
  std::vector<Finding> found;
  std::set<std::pair<std::string, std::string>> seen;
  std::set<std::string> typedPlaces;
  valijson::ValidationResults::Error e;
  while (results.popError(e)) {
    Place p = placeOf(doc, *schemaDoc, e.context);
    for (auto& f : translate(p, e.description)) {
      if (!seen.insert({f.fault.where, f.fault.message}).second) continue;
      // Alternatives (flatten: true or a number) each report a wrong type at
      // the same place: one is enough.
      if (f.fault.message.find(" is not allowed here") != std::string::npos && !typedPlaces.insert(f.fault.where).second)
        continue;
      found.push_back(std::move(f));
    }
  }
  // valijson visits members in key order; faults are listed as the file has them.
  std::stable_sort(found.begin(), found.end(), [](const Finding& a, const Finding& b) { return a.order < b.order; });
  std::vector<ps::SpecFault> out;
  for (auto& f : found) out.push_back(std::move(f.fault));
  return out;
}

}  // namespace strictcheck
