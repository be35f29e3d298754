// Errors raised while compiling or evaluating an expression. Codes and
// message texts follow the language's published error catalogue:
// S0xxx syntax, T0xxx/T1xxx/T2xxx type, D1xxx/D2xxx/D3xxx dynamic,
// U1001 resource limits (depth, time).
#pragma once

#include <stdexcept>
#include <string>

#include "base/error.h"

namespace jsonata {

class Error : public std::exception, public base::ErrorDetail {
 public:
  Error() = default;
  Error(std::string code, int position, std::string token = {}) : code(std::move(code)), position(position), token(std::move(token)) {}

  std::string code;      // "T0410"
  int position = -1;     // character offset in the expression, -1 when unknown
  std::string token;     // the token or function name involved
  std::string message;   // filled by finish()
  // Values used by message templates, already rendered as JSON text.
  std::string value, value2, index, type, exp, extra;
  bool hasValue = false;

  // Renders the message from the catalogue (or keeps a preset one).
  Error& finish();
  const char* what() const noexcept override { return message.c_str(); }
};

// The catalogue template for a code ("" when unknown).
const char* errorTemplate(const std::string& code);

}  // namespace jsonata
