// How the parameters of a query definition refer to each other: {key}
// placeholders in their defaults (a string default, or the texts inside a
// list or object default) and the field names of their expressions. They
// are prepared in dependency order, each after those it refers to; a cycle
// is a fault of the spec.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "sdk/pluginspec/spec.h"

namespace pluginspec {

// Calls visit for each {name} in text, with the offset of "{", the offset
// one past "}" and the name. A ${...} reference (a variable or a macro) is
// no placeholder, nor is "{}".
void ForEachPlaceholder(std::string_view text,
                        const std::function<void(size_t begin, size_t end, std::string_view name)>& visit);

// Calls visit for every text inside value (the value itself when it is a
// text), without recursion however deep the value is nested.
void ForEachText(const json::Value& value, const std::function<void(const std::string&)>& visit);

// The indices of the other parameters that params[i] refers to (by the key
// of the first parameter with that key), ascending. A parameter's mention of
// its own key is no dependency: its expression sees its own value.
std::vector<size_t> ParamDependencies(const std::vector<QueryParam>& params, size_t i);

// Whether any parameter could refer to another (no expression and no brace
// in any default: list order is the order).
bool ParamsMayReferToEachOther(const std::vector<QueryParam>& params);

// One cycle of references, as indices in reference order (a refers to b
// ... refers to a); empty when there is none.
std::vector<size_t> ParamCycle(const std::vector<QueryParam>& params);

// "a -> b -> a" for a cycle.
std::string DescribeParamCycle(const std::vector<QueryParam>& params, const std::vector<size_t>& cycle);

// The order to prepare params in: each after the parameters it refers to,
// otherwise in list order. Parameters on a cycle come last, in list order.
std::vector<size_t> ParamOrder(const std::vector<QueryParam>& params);

}  // namespace pluginspec
