// Function signatures such as "<s-n?:s>": the accepted argument types of a
// built-in or user-defined function.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jsonata {

struct SigParam {
  std::string accept;   // type symbols this parameter takes (s n b l a o f m ...)
  char type = 'x';      // declared type letter, '(' for a choice
  char quant = 0;       // 0, '?' or '+'
  bool context = false; // '-': the context value stands in when missing
  std::string subtype;  // a<n> / f<...>
};

struct Signature {
  std::string definition;
  std::vector<SigParam> params;
  // Parses "<...>"; throws jsonata::Error S0401/S0402 at offset `position`.
  static Signature parse(std::string_view text, int position);
};

}  // namespace jsonata
