// {key} placeholders: texts of a query definition (string defaults, the
// query string written in the path, the strings of a JSON body) that take
// the values of other parameters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "sdk/pluginspec/pluginclient/query.h"
#include "sdk/pluginspec/spec.h"

namespace pluginclient {

// The text a value gives a placeholder: a text as it is, a number or a
// boolean in its default text form, a list's items joined with "," (like
// a list parameter), an object as compact JSON, null as nothing.
std::string PlaceholderText(const json::Value& value);

// text with each {key} of a declared parameter replaced by the text of its
// prepared value, or by nothing when it has none. Braces around anything
// else, and the placeholder of `self`, stay as written.
std::string FillPlaceholders(std::string_view text, const std::vector<pluginspec::QueryParam>& declared,
                             const ParamValues& prepared, std::string_view self = {});

// The same for every text inside value, in place, however deep it is
// nested.
void FillPlaceholdersIn(json::Value& value, const std::vector<pluginspec::QueryParam>& declared,
                        const ParamValues& prepared, std::string_view self = {});

}  // namespace pluginclient
