#include "jsonata/format.h"

#include "jsonata/evaluator.h"

namespace jsonata {

std::string formatNumber(double value, const std::string&, const Value&) { return numberToString(value); }
std::string formatInteger(double value, const std::string&) { return numberToString(value); }
Value parseInteger(const std::string& text, const std::string&) { return Value::number(std::atof(text.c_str())); }
std::string formatDateTime(double millis, const Value&, const Value&) { return numberToString(millis); }
Value parseDateTime(const std::string&, const Value&) { return Value(); }

}  // namespace jsonata
