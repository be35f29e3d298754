// Expression text -> syntax tree ready for evaluation (operator-precedence
// parsing followed by the rewrite that turns dotted chains into path steps
// and resolves parent references).
#pragma once

#include <memory>
#include <string_view>

#include "jsonata/ast.h"

namespace jsonata {

// Throws jsonata::Error (S0xxx) on a syntax error.
std::unique_ptr<Program> parse(std::string_view source);

}  // namespace jsonata
