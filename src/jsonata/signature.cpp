/*
 * Turns a signature text into a parameter list and checks a call's arguments against it. parse()
 * reads the text symbol by symbol, and modifiers such as '?', '+' and '-' change the parameter
 * before them. validate() reduces each argument to a one-letter symbol and lets matchParams()
 * decide how many symbols each parameter consumes. Those counts drive a second walk that builds
 * the final arguments, filling in the context value and wrapping single values into arrays.
 */
#include "jsonata/signature.h"

#include "jsonata/error.h"
#include "jsonata/evaluator.h"

namespace jsonata {

namespace {
// Expects s[pos] to be the opening character, hence the starting depth of 1. Nested pairs are
// skipped, so the first '<' of "<n<s>>" is closed at offset 5, not 4. With no match it returns
// s.size(), and the caller takes the rest of the text.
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
  // i is captured by reference, so the error position is the offset reached at the time of the
  // call.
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
        // The added 'm' is the symbol of an undefined argument, so these parameters accept one,
        // while 'f' does not.
        p.accept = std::string(1, c) + "m"; p.type = c; break;
      case 'a': p.accept = "asnblfom"; p.type = 'a'; break;
      case 'f': p.accept = "f"; p.type = 'f'; break;
      case 'j': p.accept = "asnblom"; p.type = 'j'; break;
      case 'x': p.accept = "asnblfom"; p.type = 'x'; break;
      case '-':
        // Quantifier '?' lets the parameter consume nothing, which is the case in which validate()
        // turns to the context.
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
    // push_back may move the elements, so prev has to be taken anew after each one.
    prev = &sig.params.back();
    ++i;
  }
  return sig;
}

// ---- validation of arguments against a signature

static char symbolOf(const Value& v) {
  switch (v.kind()) {
    case Kind::Undefined: return 'm';
    case Kind::Null: return 'l';
    case Kind::Bool: return 'b';
    case Kind::Number: return 'n';
    case Kind::String: return 's';
    case Kind::Array: return 'a';
    case Kind::Object: return 'o';
    case Kind::Function: return 'f';
  }
  return 'm';
}

namespace {
// Regex-like matching of argument symbols against parameters (greedy,
// backtracking). counts[i] = symbols consumed by parameter i.
bool matchParams(const std::vector<SigParam>& ps, size_t pi, const std::string& sym, size_t si, bool anchored,
                 std::vector<int>& counts, size_t limit) {
  // Unanchored matching ignores leftover symbols, which lets validate() test just the first
  // parameters.
  if (pi == limit) return !anchored || si == sym.size();
  const SigParam& p = ps[pi];
  auto ok = [&](size_t i) { return i < sym.size() && p.accept.find(sym[i]) != std::string::npos; };
  int maxTake = 0;
  if (p.quant == '+') {
    while (ok(si + static_cast<size_t>(maxTake))) ++maxTake;
    // Tries the longest run first and gives symbols back to later parameters. For "<n+n>" and the
    // symbols "nnn", taking 3 leaves nothing for the second parameter, so the counts end as 2 and
    // 1.
    for (int take = maxTake; take >= 1; --take) {
      counts[pi] = take;
      if (matchParams(ps, pi + 1, sym, si + static_cast<size_t>(take), anchored, counts, limit)) return true;
    }
    return false;
  }
  if (ok(si)) {
    counts[pi] = 1;
    if (matchParams(ps, pi + 1, sym, si + 1, anchored, counts, limit)) return true;
  }
  if (p.quant == '?') {
    counts[pi] = 0;
    return matchParams(ps, pi + 1, sym, si, anchored, counts, limit);
  }
  return false;
}
}  // namespace

Args Evaluator::validate(const Signature& sig, Args& args, const Value& context) {
  std::string sym;
  sym.reserve(args.size());
  for (const Value& a : args) sym += symbolOf(a);
  const auto& ps = sig.params;
  std::vector<int> counts(ps.size(), 0);
  if (!matchParams(ps, 0, sym, 0, true, counts, ps.size())) {
    // Grows the parameter prefix until it no longer matches, to locate the argument to report. For
    // "<sn>" called with two strings, one parameter matches 1 symbol and two parameters fail, so
    // goodTo is 1 and the error names argument 2.
    size_t goodTo = 0;
    for (size_t k = 1; k <= ps.size(); ++k) {
      std::vector<int> c(ps.size(), 0);
      if (!matchParams(ps, 0, sym, 0, false, c, k)) break;
      size_t len = 0;
      for (size_t i = 0; i < k; ++i) len += static_cast<size_t>(c[i]);
      goodTo = len;
    }
    Error e("T0410", -1);
    // With too few arguments goodTo can equal args.size(), and then there is no value to attach.
    if (goodTo < args.size()) setValue(e, args[goodTo]);
    e.index = std::to_string(goodTo + 1);
    throw e;
  }
  Args out;
  out.reserve(ps.size());
  size_t ai = 0;
  for (size_t i = 0; i < ps.size(); ++i) {
    const SigParam& p = ps[i];
    if (counts[i] == 0) {
      // An argument passed as undefined was counted when the parameter accepts 'm', so the context
      // does not replace it.
      if (p.context) {
        Value ctx = context.isOuterWrapper() && context.size() > 0 ? context.at(0) : context;
        char cs = symbolOf(ctx);
        if (p.accept.find(cs) != std::string::npos) {
          out.push_back(ctx);
        } else {
          Error e("T0411", -1);
          setValue(e, ctx);
          e.index = std::to_string(ai + 1);
          throw e;
        }
      } else {
        out.push_back(ai < args.size() ? args[ai] : Value());
        ++ai;
      }
      continue;
    }
    for (int c = 0; c < counts[i]; ++c) {
      Value arg = ai < args.size() ? args[ai] : Value();
      char single = ai < sym.size() ? sym[ai] : 'm';
      if (p.type == 'a') {
        if (single == 'm') {
          arg = Value();
        } else {
          bool okArr = true;
          if (!p.subtype.empty()) {
            if (single != 'a' && std::string(1, single) != p.subtype) {
              okArr = false;
            } else if (single == 'a' && arg.size() > 0) {
              char itemType = symbolOf(arg.at(0));
              if (itemType != p.subtype[0]) okArr = false;
              else {
                // The first element already fits the subtype, so the rest are compared with its
                // symbol. An empty array never gets here and passes.
                size_t n = arg.size();
                for (size_t j = 0; j < n; ++j)
                  if (symbolOf(arg.at(j)) != itemType) { okArr = false; break; }
              }
            }
          }
          if (!okArr) {
            Error e("T0412", -1);
            setValue(e, arg);
            e.index = std::to_string(ai + 1);
            static const char* names[] = {"a", "arrays", "b", "booleans", "f", "functions", "n", "numbers",
                                          "o", "objects", "s", "strings"};
            for (size_t k = 0; k < 12; k += 2)
              if (p.subtype == names[k]) e.type = names[k + 1];
            throw e;
          }
          // A lone value such as 5 arrives as [5], while undefined stays undefined.
          if (single != 'a') arg = toArrayValue({arg});
        }
      }
      out.push_back(std::move(arg));
      ++ai;
    }
  }
  return out;
}

}  // namespace jsonata
