#include "json/parse.h"

#include <simdjson.h>

#include <vector>

#include "base/answer_budget.h"

#include "json/reader.h"

namespace json {

namespace {

// One parser per thread: its buffers are reused between calls and a
// simdjson parser must not be shared across threads.
simdjson::dom::parser& threadParser() {
  thread_local simdjson::dom::parser p = [] {
    simdjson::dom::parser q;
    if (q.allocate(64 * 1024, kMaxDepth)) {
      // Allocation failure surfaces as a parse error later.
    }
    return q;
  }();
  return p;
}

double numberOf(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::INT64: return static_cast<double>(int64_t(e));
    case simdjson::dom::element_type::UINT64: return static_cast<double>(uint64_t(e));
    default: return double(e);
  }
}

// Converts the parsed document without recursion.
Value convert(simdjson::dom::element root) {
  using T = simdjson::dom::element_type;
  auto scalar = [](simdjson::dom::element e) -> Value {
    switch (e.type()) {
      case T::STRING: return Value(std::string_view(e));
      case T::INT64:
      case T::UINT64:
      case T::DOUBLE: return Value(numberOf(e));
      case T::BOOL: return Value(bool(e));
      default: return Value();
    }
  };
  struct Level {
    bool isObject;
    simdjson::dom::array::iterator ai, ae;
    simdjson::dom::object::iterator oi, oe;
    Array arr;
    Object obj;
    std::string_view key;
  };
  auto open = [](simdjson::dom::element e) {
    Level l{};
    if (e.type() == T::ARRAY) {
      simdjson::dom::array a(e);
      l.isObject = false;
      l.ai = a.begin();
      l.ae = a.end();
      l.arr.reserve(a.size());
    } else {
      simdjson::dom::object o(e);
      l.isObject = true;
      l.oi = o.begin();
      l.oe = o.end();
      l.obj.reserve(o.size());
    }
    return l;
  };
  T rt = root.type();
  if (rt != T::ARRAY && rt != T::OBJECT) return scalar(root);
  std::vector<Level> stack;
  stack.push_back(open(root));
  Value done;
  auto place = [&](Value v, std::string_view key) {
    if (stack.empty()) {
      done = std::move(v);
      return;
    }
    Level& p = stack.back();
    if (p.isObject) {
      p.obj.set(std::string(key), std::move(v));
    } else {
      p.arr.push_back(std::move(v));
    }
  };
  while (!stack.empty()) {
    base::CheckAnswer();
    Level& l = stack.back();
    simdjson::dom::element child;
    std::string_view key;
    if (l.isObject) {
      if (l.oi == l.oe) {
        Value v(std::move(l.obj));
        std::string_view k = l.key;
        stack.pop_back();
        place(std::move(v), k);
        continue;
      }
      key = l.oi.key();
      child = l.oi.value();
      ++l.oi;
    } else {
      if (l.ai == l.ae) {
        Value v(std::move(l.arr));
        std::string_view k = l.key;
        stack.pop_back();
        place(std::move(v), k);
        continue;
      }
      child = *l.ai;
      ++l.ai;
    }
    T ct = child.type();
    if (ct == T::ARRAY || ct == T::OBJECT) {
      Level n = open(child);
      n.key = key;
      stack.push_back(std::move(n));  // invalidates l
    } else {
      place(scalar(child), key);
    }
  }
  return done;
}

}  // namespace

bool IsBlank(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

namespace {
// Texts above this size get a parser of their own so that a thread does not
// keep buffers sized for its largest document forever.
constexpr size_t kReuseLimit = 8 << 20;

template <class F>
auto withParser(size_t size, F&& f) {
  if (size <= kReuseLimit) return f(threadParser());
  simdjson::dom::parser p;
  if (p.allocate(size, kMaxDepth)) {
    // Reported by the parse call below.
  }
  return f(p);
}
}  // namespace

base::Result<Value> Parse(std::string_view text) {
  Value out;
  bool ok = withParser(text.size(), [&](simdjson::dom::parser& p) {
    simdjson::dom::element root;
    if (p.parse(text.data(), text.size(), true).get(root)) return false;
    out = convert(root);
    return true;
  });
  if (ok) return out;
  // The accelerated parser rejects some valid texts (integers beyond 64
  // bits, lone surrogate escapes) and gives terse messages: the strict
  // reader decides and explains.
  return detail::ReadStrict(text, false);
}

base::Error Validate(std::string_view text) {
  bool ok = withParser(text.size(), [&](simdjson::dom::parser& p) {
    simdjson::dom::element root;
    return !p.parse(text.data(), text.size(), true).get(root);
  });
  if (ok) return {};
  auto r = detail::ReadStrict(text, true);
  return r.ok() ? base::Error{} : r.error();
}

}  // namespace json
