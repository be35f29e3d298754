#include "jsonata/signature.h"

#include "jsonata/error.h"

namespace jsonata {

namespace {
size_t closing(std::string_view s, size_t pos, char open, char close) {
  int depth = 1;
  for (size_t i = pos + 1; i < s.size(); ++i) {
    if (s[i] == open) ++depth;
    else if (s[i] == close && --depth == 0) return i;
  }
  return s.size();
}
}  // namespace

Signature Signature::parse(std::string_view text, int position) {
  Signature sig;
  sig.definition = std::string(text);
  size_t i = 1;  // skip '<'
  SigParam* prev = nullptr;
  auto fail = [&](const char* code, const std::string& value) {
    Error e(code, position + static_cast<int>(i));
    e.value = "\"" + value + "\"";
    e.hasValue = true;
    throw e;
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == ':') break;  // return type follows; not checked
    SigParam p;
    switch (c) {
      case 's': case 'n': case 'b': case 'l': case 'o':
        p.accept = std::string(1, c) + "m"; p.type = c; break;
      case 'a': p.accept = "asnblfom"; p.type = 'a'; break;
      case 'f': p.accept = "f"; p.type = 'f'; break;
      case 'j': p.accept = "asnblom"; p.type = 'j'; break;
      case 'x': p.accept = "asnblfom"; p.type = 'x'; break;
      case '-':
        if (prev) { prev->context = true; prev->quant = '?'; }
        ++i; continue;
      case '?': case '+':
        if (prev) prev->quant = c;
        ++i; continue;
      case '(': {
        size_t end = closing(text, i, '(', ')');
        std::string choice(text.substr(i + 1, end - i - 1));
        if (choice.find('<') != std::string::npos) fail("S0402", choice);
        p.accept = choice + "m";
        p.type = '(';
        i = end;
        break;
      }
      case '<': {
        if (!prev || (prev->type != 'a' && prev->type != 'f')) fail("S0401", prev ? std::string(1, prev->type) : "");
        size_t end = closing(text, i, '<', '>');
        prev->subtype = std::string(text.substr(i + 1, end - i - 1));
        i = end + 1;
        continue;
      }
      case '>': ++i; continue;
      default: ++i; continue;
    }
    sig.params.push_back(p);
    prev = &sig.params.back();
    ++i;
  }
  return sig;
}

}  // namespace jsonata
