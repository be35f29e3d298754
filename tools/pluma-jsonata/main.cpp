// pluma-jsonata [--bindings JSON] [--depth N] [--timelimit MS] EXPR
// Evaluates EXPR against the JSON document on standard input (empty input
// means no input) and prints the result as compact JSON. Nothing is printed
// for an undefined result. Errors go to standard error as "CODE: message"
// with exit status 1.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "json/parse.h"
#include "json/write.h"
#include "jsonata/jsonata.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: pluma-jsonata [--bindings JSON] [--depth N] [--timelimit MS] EXPR\n");
  return 2;
}

int fail(const base::Error& err) {
  const jsonata::Error* je = jsonata::AsError(err);
  std::fprintf(stderr, "%s: %s\n", je ? je->code.c_str() : "error", err.Message().c_str());
  return 1;
}

bool parseCount(const char* s, long& out) {
  char* end = nullptr;
  out = std::strtol(s, &end, 10);
  return end && *end == 0 && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string expr, bindingsText;
  bool haveExpr = false;
  jsonata::Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    long n = 0;
    if (a == "--bindings" && i + 1 < argc) {
      bindingsText = argv[++i];
    } else if (a == "--depth" && i + 1 < argc) {
      if (!parseCount(argv[++i], n)) return usage();
      opts.maxDepth = static_cast<size_t>(n);
    } else if (a == "--timelimit" && i + 1 < argc) {
      if (!parseCount(argv[++i], n)) return usage();
      opts.timeLimit = std::chrono::milliseconds(n);
    } else if (!haveExpr && (a.empty() || a[0] != '-' || a == "-" || a.size() == 1 || std::isdigit(static_cast<unsigned char>(a[1])) || a[1] == '$')) {
      expr = a;
      haveExpr = true;
    } else if (!haveExpr && a == "--" && i + 1 < argc) {
      expr = argv[++i];
      haveExpr = true;
    } else {
      return usage();
    }
  }
  if (!haveExpr) return usage();

  json::Object bindings;
  if (!bindingsText.empty()) {
    auto b = json::Parse(bindingsText);
    if (!b.ok() || !b->isObject()) {
      std::fprintf(stderr, "bindings: %s\n", b.ok() ? "must be a JSON object" : b.error().Message().c_str());
      return 1;
    }
    bindings = b->asObject();
  }

  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  json::Value input;
  bool hasInput = !json::IsBlank(text);
  if (hasInput) {
    auto parsed = json::Parse(text);
    if (!parsed.ok()) {
      std::fprintf(stderr, "input: %s\n", parsed.error().Message().c_str());
      return 1;
    }
    input = std::move(*parsed);
  }

  auto compiled = jsonata::Expression::Compile(expr);
  if (!compiled.ok()) return fail(compiled.error());
  auto result = compiled->Evaluate(hasInput ? &input : nullptr, &bindings, opts);
  if (!result.ok()) return fail(result.error());
  if (!result->has_value()) return 0;
  json::WriteOptions wo;
  wo.escapeHtml = false;
  auto out = json::Write(**result, wo);
  if (!out.ok()) {
    std::fprintf(stderr, "D1001: %s\n", out.error().Message().c_str());
    return 1;
  }
  std::fwrite(out->data(), 1, out->size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
