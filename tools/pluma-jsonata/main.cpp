// pluma-jsonata [--bindings JSON] [--depth N] [--timelimit MS] [--input TYPE] EXPR [FILE...]
// Evaluates EXPR against each JSON document of the files (or of standard
// input, also named "-"), one after the other like jq: an input may hold
// several documents, concatenated or one per line. Each result is printed
// as compact JSON on its own line; nothing is printed for an undefined
// result. An empty input is evaluated once with no input. Errors go to
// standard error as "CODE: message" with the expression and a caret under
// the position; the exit status is 1 when any evaluation failed, 2 for bad
// usage. --input csv, tsv or xml converts each file as the connector
// converts such an answer and evaluates once on the result; --input ndjson
// evaluates on each line, as the connector applies a root selector.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "framing/formats/convert.h"
#include "json/parse.h"
#include "json/write.h"
#include "jsonata/jsonata.h"
#include "json_documents.h"

namespace {

// The expression's line holding the position, with a caret under it.
std::string caretUnder(const std::string& expr, int position) {
  // position counts characters up to the end of the offending token.
  size_t target = position > 0 ? static_cast<size_t>(position - 1) : 0;
  size_t byte = 0;
  for (size_t chars = 0; byte < expr.size(); byte++) {
    if ((static_cast<unsigned char>(expr[byte]) & 0xC0) == 0x80) continue;
    if (chars++ == target) break;
  }
  size_t lineStart = byte == 0 ? 0 : expr.rfind('\n', byte - 1);
  lineStart = lineStart == std::string::npos || byte == 0 ? 0 : lineStart + 1;
  size_t lineEnd = expr.find('\n', lineStart);
  std::string line = expr.substr(lineStart, lineEnd == std::string::npos ? std::string::npos : lineEnd - lineStart);
  size_t column = 0;
  for (size_t i = lineStart; i < byte && i < expr.size(); i++)
    if ((static_cast<unsigned char>(expr[i]) & 0xC0) != 0x80) column++;
  return "  " + line + "\n  " + std::string(column, ' ') + "^\n";
}

void report(const base::Error& err, const std::string& expr, const std::string& where) {
  const jsonata::Error* je = jsonata::AsError(err);
  std::string text = (je ? je->code : "error") + ": " + err.Message();
  if (!where.empty()) text = where + ": " + text;
  std::cerr << text << "\n";
  if (je && je->position >= 0) std::cerr << caretUnder(expr, je->position);
}

bool readInput(const std::string& name, std::string* text) {
  if (name == "-") {
    text->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *text = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"pluma-jsonata: evaluate a JSONata expression against JSON documents", "pluma-jsonata"};
  std::string expr, bindingsText;
  std::vector<std::string> files;
  size_t depth = 0;
  long timeLimitMs = 0;
  app.add_option("--bindings", bindingsText, "variables as a JSON object: {\"name\": value} binds $name");
  app.add_option("--depth", depth, "maximum evaluation depth (0: the thread's stack)");
  app.add_option("--timelimit", timeLimitMs, "time limit of each evaluation in milliseconds (0: none)")
      ->check(CLI::NonNegativeNumber);
  std::string inputType = "json", xmlRowPath;
  app.add_option("--input", inputType, "what the files hold: json (default), csv, tsv, ndjson or xml")
      ->check(CLI::IsMember({"json", "csv", "tsv", "ndjson", "xml"}));
  app.add_option("--xml-row-path", xmlRowPath, "with --input xml: the XPath of the row elements");
  app.add_option("EXPR", expr, "the JSONata expression (after -- when it starts with -)")->required();
  app.add_option("FILE", files, "JSON input files, each with one or more documents (default and -: standard input)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() != 0) std::cerr << "pluma-jsonata: ";
    return app.exit(e) == 0 ? 0 : 2;
  }
  jsonata::Options opts;
  opts.maxDepth = depth;
  opts.timeLimit = std::chrono::milliseconds(timeLimitMs);

  json::Object bindings;
  if (!bindingsText.empty()) {
    auto b = json::Parse(bindingsText);
    if (!b.ok() || !b->isObject()) {
      std::cerr << "pluma-jsonata: --bindings: " << (b.ok() ? "must be a JSON object" : b.error().Message()) << "\n";
      return 2;
    }
    bindings = b->asObject();
  }
  auto compiled = jsonata::Expression::Compile(expr);
  if (!compiled.ok()) {
    report(compiled.error(), expr, "");
    return 1;
  }

  if (files.empty()) files.push_back("-");
  json::WriteOptions wo;
  wo.escapeHtml = false;
  int status = 0;
  for (const auto& name : files) {
    std::string text;
    if (!readInput(name, &text)) {
      std::cerr << "pluma-jsonata: cannot read " << name << "\n";
      status = 1;
      continue;
    }
    const std::string where = name == "-" ? "stdin" : name;
    auto evaluate = [&](const json::Value* input, const std::string& at) {
      auto result = compiled->Evaluate(input, &bindings, opts);
      if (!result.ok()) {
        report(result.error(), expr, at);
        status = 1;
        return;
      }
      if (!result->has_value()) return;
      auto out = json::Write(**result, wo);
      if (!out.ok()) {
        std::cerr << at << ": D1001: " << out.error().Message() << "\n";
        status = 1;
        return;
      }
      std::fwrite(out->data(), 1, out->size(), stdout);
      std::fputc('\n', stdout);
    };
    if (inputType != "json") {
      formats::ConvertOptions co;
      co.xmlRowPath = xmlRowPath;
      auto converted = formats::ToJsonText(text, *formats::ResponseTypeNamed(inputType, ""), co);
      auto parsed = converted.ok() ? json::Parse(converted->json) : base::Result<json::Value>(converted.error());
      if (!parsed.ok()) {
        std::cerr << where << ": input is not " << inputType << ": " << parsed.error().Message() << "\n";
        status = 1;
        continue;
      }
      if (inputType != "ndjson") {
        evaluate(&*parsed, where);
        continue;
      }
      size_t row = 0;
      for (const auto& line : parsed->asArray()) evaluate(&line, where + " row " + std::to_string(++row));
      continue;
    }
    auto docs = plumajsonata::SplitDocuments(text);
    if (docs.empty()) evaluate(nullptr, where);
    for (const auto& doc : docs) {
      std::string at = where + " document " + std::to_string(doc.index) + " (" + doc.position + ")";
      auto parsed = json::Parse(doc.text);
      if (!parsed.ok()) {
        std::cerr << at << ": input is not JSON: " << parsed.error().Message() << "\n";
        status = 1;
        break;  // the rest of this input cannot be split reliably
      }
      evaluate(&*parsed, at);
    }
  }
  std::fflush(stdout);
  return status;
}
