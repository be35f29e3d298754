/*
 * Turns the raw parameter values of a query into typed JSON values, one definition at a time.
 * PrepareParams walks the definitions in the order that preparationOrder gives, because the
 * placeholders in a default and the expressions read values prepared earlier. A value comes from
 * the query or else from the default, may be replaced by the result of an expression, and is then
 * converted by prepareTyped, which also expands macros in the types that take them. The first
 * error ends the whole call.
 */
#include "sdk/pluginspec/pluginclient/params.h"

#include <re2/re2.h>

#include <chrono>
#include <optional>
#include <vector>

#include "base/format.h"
#include "jsonata/compiled_cache.h"
#include "sdk/pluginspec/param_refs.h"
#include "sdk/pluginspec/pluginclient/errors.h"
#include "sdk/pluginspec/pluginclient/placeholders.h"
#include "sdk/pluginspec/pluginclient/value_text.h"

namespace pluginclient {

namespace {

namespace ps = pluginspec;

// Compiled once and shared by all calls. Names consist of letters, underscores and hyphens, so
// text such as ${var1}, with a digit, does not match and stays as written.
const RE2& variablePattern() {
  static const RE2 re(R"(\$\{([a-zA-Z_-]+)\})", RE2::Quiet);
  return re;
}

// ${__from} and its kin look like variables but are time macros.
bool isTimeMacro(std::string_view name) {
  return name == "__from" || name == "__to" || name == "__timeFrom" || name == "__timeTo";
}

// Without an expander the text is returned unchanged.
base::Result<std::string> expand(const MacroExpander& macros, std::string_view text) {
  if (!macros) return std::string(text);
  return macros(text);
}

// The tag lets callers tell a missing parameter from other failures without reading the message.
base::Error missingParam(const std::string& key) {
  return Tag(ErrMissingQueryParameter(),
             base::Errorf("\"%s\" parameter missing and no default provided", key));
}

// One item of an "array" parameter.
struct ItemOutcome {
  // False by default, so an empty outcome tells prepareArray to leave the item out.
  bool keep = false;
  json::Value value;
};

// Only text items are expanded and converted to the item type. Items that already are numbers,
// booleans or other JSON values are kept as they are, whatever the item type says.
base::Result<ItemOutcome> prepareItem(const ps::QueryParam& def, const json::Value& item,
                                      const MacroExpander& macros) {
  if (!item.isString()) return ItemOutcome{true, item};
  // Macros are expanded before the conversion, so a macro that yields digits can serve as a number
  // item.
  auto text = expand(macros, item.asString());
  if (!text.ok()) return text.error();
  const std::string& t = *text;
  const std::string& itemType = def.itemType;
  if (itemType.empty() || itemType == ps::kItemTypeString) return ItemOutcome{true, t};
  if (itemType == ps::kItemTypeNumber) {
    auto d = ParseNumberText(t);
    if (!d.ok())
      return base::Errorf(
          "error parsing parameter \"%s\" as array of numbers, item value: %v, error: %w",
          def.key, t, d.error());
    return ItemOutcome{true, *d};
  }
  if (itemType == ps::kItemTypeBoolean) {
    auto b = ParseBoolText(t);
    if (!b.ok())
      return base::Errorf(
          "error parsing parameter \"%s\" as array of booleans, item value: %v, error: %w",
          def.key, t, b.error());
    return ItemOutcome{true, *b};
  }
  if (itemType == ps::kItemTypeObject)
    return base::Errorf(
        "object array items are currently not supported for parameters, parameter \"%s\", item "
        "value: %v",
        def.key, t);
  return ItemOutcome{};  // unknown item type: text items are dropped
}

base::Result<json::Value> prepareArray(const ps::QueryParam& def, const json::Value& value,
                                       const MacroExpander& macros) {
  if (!value.isArray())
    return base::Errorf("error parsing parameter \"%s\" as array, value: %v", def.key,
                        FormatValue(value));
  const json::Array* items = &value.asArray();
  // PrepareParams does not count an empty list as missing, so the default for that case has to be
  // applied here. Its items go through the same preparation as given ones.
  if (items->empty() && def.defaultValue.isArray()) items = &def.defaultValue.asArray();
  if (items->empty() && def.required) return missingParam(def.key);
  json::Array prepared;
  prepared.reserve(items->size());
  for (const auto& item : *items) {
    auto out = prepareItem(def, item, macros);
    if (!out.ok()) return out.error();
    if (out->keep) prepared.push_back(std::move(out->value));
  }
  return json::Value(std::move(prepared));
}

// Accepts a text or a list of texts and gives one text. The order is fixed: join, fall back to the
// default, check that something is there, and expand macros last.
base::Result<json::Value> prepareString(const ps::QueryParam& def, const json::Value& value,
                                        const MacroExpander& macros) {
  std::string text;
  if (value.isString()) {
    text = value.asString();
  } else if (value.isArray()) {
    // The items are joined with commas: ["a", "b"] becomes "a,b". An empty list gives an empty
    // text and so falls back to the default below, and a single item that is not a text refuses
    // the whole value.
    bool first = true;
    for (const auto& item : value.asArray()) {
      if (!item.isString())
        return base::Errorf("error parsing parameter \"%s\" as string, value: %v", def.key,
                            FormatValue(value));
      if (!first) text += ',';
      first = false;
      text += item.asString();
    }
  } else {
    return base::Errorf("error parsing parameter \"%s\" as string, value: %v", def.key,
                        FormatValue(value));
  }
  // The default as written: variables were already given their chance when
  // the value was missing altogether.
  if (text.empty() && def.defaultValue.isString()) text = def.defaultValue.asString();
  // Checked before the macros are expanded, so a text that only becomes empty through expansion is
  // still accepted.
  if (text.empty() && def.required)
    return base::Errorf("\"%s\" parameter missing and no default provided", def.key);
  auto expanded = expand(macros, text);
  if (!expanded.ok()) return expanded.error();
  return json::Value(std::move(expanded).value());
}

base::Result<json::Value> prepareTyped(const ps::QueryParam& def, const json::Value& value,
                                       const MacroExpander& macros) {
  const std::string& type = def.type;
  if (type == ps::kParamTypeArray) return prepareArray(def, value, macros);
  if (type == ps::kParamTypeNumber) {
    // Going through text lets a number, a text of digits and a macro that yields digits take the
    // same path.
    auto text = expand(macros, FormatValue(value));
    if (!text.ok()) return text.error();
    auto d = ParseNumberText(*text);
    if (!d.ok())
      return base::Errorf("error parsing parameter \"%s\" as number, value: %v, error: %w",
                          def.key, *text, d.error());
    return json::Value(*d);
  }
  // An object is passed on unchanged; macros inside it are not expanded here.
  if (type == ps::kParamTypeObject) {
    if (!value.isObject())
      return base::Errorf("error parsing parameter \"%s\" as object, value: %v", def.key,
                          FormatValue(value));
    return value;
  }
  if (type.empty() || type == ps::kParamTypeString) return prepareString(def, value, macros);
  if (type == ps::kParamTypeBoolean) {
    // Also read through its text, so both true and "true" can be given, but without macro
    // expansion, unlike a number.
    std::string text = FormatValue(value);
    auto b = ParseBoolText(text);
    if (!b.ok())
      return base::Errorf("error parsing parameter \"%s\" as boolean, value: %v, error: %w",
                          def.key, text, b.error());
    return json::Value(*b);
  }
  return base::Errorf("unknown parameter type \"%s\" for parameter \"%s\"", type, def.key);
}

}  // namespace

// Replaces each ${name} in the text by its variable. With x set to "1", "a-${x}-b" becomes
// "a-1-b"; if x is unknown it becomes "a--b", and strict adds an error. All missing variables are
// gathered, so one message names them all.
std::pair<std::string, base::Error> substituteVariablesInDefault(std::string_view text,
                                                                 const Variables& variables,
                                                                 bool strict) {
  const RE2& re = variablePattern();
  std::string out;
  std::vector<base::Error> missing;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  // Only the original text is searched. A variable whose value itself contains ${y} is inserted
  // literally and not expanded again.
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    std::string_view name(groups[1].data(), groups[1].size());
    auto it = variables.find(name);
    // Tested before the lookup result is used, so a variable of the same name cannot take the
    // place of a time macro.
    if (isTimeMacro(name)) {
      out.append(groups[0].data(), groups[0].size());  // expanded with the other macros once typed
    } else if (it != variables.end()) {
      out += it->second;
      // For a strict caller a variable that exists but is empty counts as missing too.
      if (strict && it->second.empty()) missing.push_back(base::Errorf("variable %s has no value", name));
    } else if (strict) {
      missing.push_back(base::Errorf("variable %s not found", name));
    }
    // A match is never empty ("${" plus at least one name character "}").
    pos = start + groups[0].size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return {std::move(out), base::Error::Join(missing)};
}

namespace {

// Evaluations of parameter expressions are bounded like the root selectors
// (nesting, the call's deadline) and by a budget of their own, so that a
// health check or an option list, which have no deadline, cannot hang on one.
constexpr std::chrono::milliseconds kExpressionTimeLimit{5000};

// Builds what an expression can refer to beside its input: the variables as an object of texts,
// and the time range in Unix milliseconds. Without a range in the scope, a default-constructed one
// is used, so from and to are always bound.
json::Object expressionBindings(const Variables& variables, const ExpressionScope& scope) {
  json::Object vars;
  for (const auto& [k, v] : variables) vars.set(k, v);
  static const macros::TimeRange kZeroRange;
  const macros::TimeRange& range = scope.range ? *scope.range : kZeroRange;
  json::Object bindings;
  bindings.set("variables", json::Value(std::move(vars)));
  bindings.set("from", json::Value(range.From.UnixMilli()));
  bindings.set("to", json::Value(range.To.UnixMilli()));
  return bindings;
}

// The value def's expression computes; nothing for no value.
base::Result<std::optional<json::Value>> evaluateExpression(const ps::QueryParam& def,
                                                            const std::optional<json::Value>& own,
                                                            const ParamValues& prepared, const Variables& variables,
                                                            const ExpressionScope& scope) {
  // Takes the expression from the compiled cache, since the same definition is evaluated again
  // with each query.
  auto expr = jsonata::CompileCached(def.expression);
  if (!expr.ok())
    return base::Errorf("the expression of parameter \"%s\" does not compile: %w", def.key, expr.error());
  json::Object input;
  input.reserve(prepared.size() + 1);
  for (const auto& [k, v] : prepared) input.set(k, v);
  // The parameter's own value is added last, under its own key. It is still raw here, with neither
  // macros expanded nor its type converted, while the other members are finished values.
  if (own) input.set(def.key, *own);
  const json::Value doc(std::move(input));
  const json::Object bindings = expressionBindings(variables, scope);
  jsonata::Options opts;
  opts.maxDepth = jsonata::kSelectorMaxDepth;
  opts.timeLimit = kExpressionTimeLimit;
  opts.context = scope.context;
  auto out = (*expr)->Evaluate(&doc, &bindings, opts);
  if (!out.ok())
    return base::Errorf("error evaluating the expression of parameter \"%s\": %w", def.key, out.error());
  if (!out->has_value()) return std::optional<json::Value>();
  json::Value value = std::move(**out);
  // An empty text counts as no value, the same rule PrepareParams applies to the query's own
  // values.
  if (value.isString() && value.asString().empty()) return std::optional<json::Value>();
  // A text parameter computed as a number or a boolean takes its text.
  const bool text = def.type.empty() || def.type == ps::kParamTypeString;
  // Needed because prepareString refuses numbers and booleans: a computed 42 must arrive there as
  // "42".
  if (text && (value.isNumber() || value.isBool())) value = FormatValue(value);
  return std::optional<json::Value>(std::move(value));
}

// The order to prepare the definitions in; an error for a cycle (which
// Load refuses, but definitions may come from elsewhere).
base::Result<std::vector<size_t>> preparationOrder(const std::vector<ps::QueryParam>& definitions) {
  // Without references between parameters the order of the definitions is kept: three of them give
  // 0, 1, 2.
  if (!ps::ParamsMayReferToEachOther(definitions)) {
    std::vector<size_t> order(definitions.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    return order;
  }
  // A cycle has no valid order, so it is looked for before ParamOrder is asked for one.
  std::vector<size_t> cycle = ps::ParamCycle(definitions);
  if (!cycle.empty())
    return base::Errorf("parameters refer to each other in a cycle: %s", ps::DescribeParamCycle(definitions, cycle));
  return ps::ParamOrder(definitions);
}

}  // namespace

// Prepares the defined parameters. Values in the query without a definition do not appear in the
// result, and an optional parameter without a value is absent from it rather than null.
base::Result<ParamValues> PrepareParams(const ParamValues& queryParams,
                                        const std::vector<pluginspec::QueryParam>& definitions,
                                        const Variables& variables, const MacroExpander& macros,
                                        const ExpressionScope& scope) {
  auto order = preparationOrder(definitions);
  if (!order.ok()) return order.error();
  ParamValues prepared;
  for (size_t index : *order) {
    const ps::QueryParam& def = definitions[index];
    auto it = queryParams.find(def.key);
    // Absent and empty text are the same here. Other empty values, such as an empty list, count as
    // given and are left to the conversion.
    bool missing = it == queryParams.end() ||
                   (it->second.isString() && it->second.asString().empty());
    std::optional<json::Value> value;
    if (!missing) {
      value = it->second;
    } else if (def.defaultValue.isString()) {
      // Only a required parameter is strict about variables. For an optional one, a default of
      // just ${env} with env unknown becomes empty, and the parameter is then skipped.
      auto [text, err] =
          substituteVariablesInDefault(def.defaultValue.asString(), variables, def.required);
      if (err)
        return Tag(ErrMissingVariable(),
                   base::Errorf("error substituting variables in default for parameter \"%s\": %w",
                                def.key, err));
      // Placeholders are filled after the variables and from prepared alone, which is why the
      // parameters they name must come earlier in the order.
      text = FillPlaceholders(text, definitions, prepared, def.key);
      if (!text.empty()) value = std::move(text);
    } else if (!def.defaultValue.isNull()) {
      // Copied first, since the placeholders are filled in place and the definition must stay
      // unchanged for later queries. Variables are not substituted in defaults that are not texts.
      value = def.defaultValue;
      FillPlaceholdersIn(*value, definitions, prepared, def.key);
    }
    if (!def.expression.empty()) {
      auto computed = evaluateExpression(def, value, prepared, variables, scope);
      if (!computed.ok()) return computed.error();
      // The result replaces the value even when the expression yields nothing, so a given value
      // can be dropped this way and the parameter then counts as missing.
      value = std::move(computed).value();
    }
    if (!value) {
      if (!def.required) continue;
      return missingParam(def.key);
    }
    auto typed = prepareTyped(def, *value, macros);
    if (!typed.ok()) return typed.error();
    // Stored after conversion, so later placeholders and expressions see the typed value.
    prepared[def.key] = std::move(typed).value();
  }
  return prepared;
}

}  // namespace pluginclient
