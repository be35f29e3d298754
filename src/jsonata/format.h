// Picture-string formatting: numbers ($formatNumber), integers in words,
// Roman numerals and letters ($formatInteger/$parseInteger) and dates
// ($fromMillis/$toMillis), after the XPath/XSLT 3.0 picture rules.
#pragma once

#include <string>

#include "jsonata/value.h"

namespace jsonata {

std::string formatNumber(double value, const std::string& picture, const Value& options);
std::string formatInteger(double value, const std::string& picture);
Value parseInteger(const std::string& text, const std::string& picture);
// picture/timezone may be undefined.
std::string formatDateTime(double millis, const Value& picture, const Value& timezone);
Value parseDateTime(const std::string& text, const Value& picture);
// Rounds x to `places` decimal places (negative: tens, hundreds...), a tie
// going to the even neighbour, as $round and number pictures do.
double roundHalfEven(double x, double places);

}  // namespace jsonata
