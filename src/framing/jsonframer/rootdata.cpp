/*
 * Resolves a root selector to the part of the document it names, as text or as a value.
 * GetRootData picks the way: no selector, jq, dot path, and JSONata last. A failing step joins its
 * own error with the cause, which tells callers where it stopped. The detail functions stop at the
 * value, for callers that need no text.
 */
#include "framing/jsonframer/framer.h"
#include "framing/jsonframer/jsonata_seam.h"
#include "framing/jsonframer/rootdata.h"
#include "framing/utils/jq.h"
#include "json/dotpath.h"
#include "json/parse.h"
#include "json/write.h"

namespace jsonframer {

namespace {

base::Result<std::string> jqRoot(std::string_view json, std::string_view selector, const base::Context* ctx) {
  auto program = utils::JqProgram::Compile(selector);
  if (!program.ok()) return base::Error::Join({ErrCompileJq(), program.error()});
  auto value = json::Parse(json);
  if (!value.ok()) return base::Error::Join({ErrUnmarshalJSON(), value.error()});
  auto outputs = (*program)->Run(*value, ctx);
  if (!outputs.ok()) return base::Error::Join({ErrExecuteJq(), outputs.error()});
  // A lone list output is the result itself; otherwise the outputs are collected into a list. Over
  // {"a":[1,2]}, both .a and .a[] give [1,2]; .a over {"a":5} gives [5], and no output gives [].
  json::Value result = outputs->size() == 1 && (*outputs)[0].isArray() ? (*outputs)[0]
                                                                      : json::Value(std::move(*outputs));
  auto text = json::Write(result);
  if (!text.ok()) return base::Error::Join({ErrMarshalJSON(), text.error()});
  return std::move(*text);
}

base::Result<std::string> jsonataRoot(std::string_view json, std::string_view selector, const base::Context* ctx) {
  auto value = detail::JsonataRootValue(json, selector, ctx);
  if (!value.ok()) return value.error();
  auto text = json::Write(*value);
  if (!text.ok()) return base::Error::Join({ErrInvalidJSON(), text.error()});
  return std::move(*text);
}

}  // namespace

namespace detail {

base::Result<json::Value> JsonataRootValue(std::string_view json, std::string_view selector,
                                           const base::Context* ctx) {
  auto value = json::Parse(json);
  // Runs even when the text did not parse, on a default value, so that a selector that does not
  // compile is reported ahead of invalid JSON. The order of the checks below matters: an
  // evaluation error from that default value must not hide the parse error.
  auto r = EvaluateJsonata(selector, value.ok() ? *value : json::Value(), ctx);
  if (r.compileError) return base::Error::Join({ErrCompileJSONata(), r.compileError});
  if (!value.ok()) return base::Error::Join({ErrInvalidJSON(), value.error()});
  if (r.evaluateError) return base::Error::Join({ErrEvaluateJSONata(), r.evaluateError});
  return std::move(r.value);
}

base::Result<json::Value> JsonataRootOf(const json::Value& document, std::string_view selector,
                                        const base::Context* ctx) {
  auto r = EvaluateJsonata(selector, document, ctx);
  if (r.compileError) return base::Error::Join({ErrCompileJSONata(), r.compileError});
  if (r.evaluateError) return base::Error::Join({ErrEvaluateJSONata(), r.evaluateError});
  return std::move(r.value);
}

base::Result<json::DocValue> JsonataRootOf(const json::Document& document, std::string_view selector,
                                           const base::Context* ctx, std::unique_ptr<json::Document>* composed) {
  auto r = EvaluateJsonataDocument(selector, document, ctx);
  if (r.compileError) return base::Error::Join({ErrCompileJSONata(), r.compileError});
  if (r.evaluateError) return base::Error::Join({ErrEvaluateJSONata(), r.evaluateError});
  *composed = std::move(r.composed);
  // The value may lie in document or in *composed, so both must outlive it. On an error *composed
  // is left untouched.
  return r.value;
}

}  // namespace detail

base::Result<std::string> GetRootData(std::string_view json, std::string_view rootSelector,
                                      std::string_view framerType, const base::Context* ctx) {
  if (rootSelector.empty()) return std::string(json);
  if (framerType == "jq") return jqRoot(json, rootSelector, ctx);
  // The dot path takes precedence: a.b over {"a":{"b":[1]}} is answered here with [1], and JSONata
  // runs only when the path finds nothing.
  json::PathResult found = json::GetPath(json, rootSelector);
  if (found.exists) return found.text();
  return jsonataRoot(json, rootSelector, ctx);
}

}  // namespace jsonframer
