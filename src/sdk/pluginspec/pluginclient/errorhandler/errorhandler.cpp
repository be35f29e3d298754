/*
 * Turns a service's answer into the one error text a query shows. executeRequest calls
 * ExtractBodyError for a 2xx answer, where an empty result means no error, and
 * ExtractErrorFromHttpResponse for other statuses, where finding no message is itself an error.
 * Both evaluate a JSONata selector under the same time and depth limits and the call's context.
 * Without a selector, CommonErrorMessage looks in fixed places instead, and executeRequest also
 * falls back to it when a selector yields nothing.
 */
#include "sdk/pluginspec/pluginclient/errorhandler/errorhandler.h"

#include "backend/log/logger.h"
#include "base/strings.h"
#include "json/document.h"
#include "json/parse.h"
#include "jsonata/compiled_cache.h"

namespace pluginclient::errorhandler {

namespace {

// Bounds a selector's evaluation so a hostile expression cannot stall a query.
constexpr std::chrono::milliseconds kSelectorTimeLimit{1000};
constexpr size_t kLoggedBodyBytes = 4096;
// A text body longer than this is a page, not a message.
constexpr size_t kShortTextBytes = 512;

// The trimmed text of v, or empty when v is absent or not a text.
std::string textOf(const json::Value* v) {
  if (!v || !v->isString()) return {};
  return std::string(base::TrimASCIISpace(v->asString()));
}

// A body that reads as one short message: printable text, white space
// runs folded to one space.
std::string shortText(std::string_view body) {
  std::string_view t = base::TrimASCIISpace(body);
  // The limit applies to the trimmed text before folding, so long inner runs of white space count
  // in full.
  if (t.empty() || t.size() > kShortTextBytes) return {};
  std::string out;
  bool space = false;
  for (char c : t) {
    // Bytes of multi-byte UTF-8 characters can be negative as plain char and would fail the
    // control character test below; unsigned, they pass.
    auto u = static_cast<unsigned char>(c);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // The space is only noted here and written before the next printable byte, so "not \r\n
      // found" becomes "not found".
      space = true;
      continue;
    }
    if (u < 0x20 || u == 0x7f) return {};
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string CommonErrorMessage(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc.ok()) return shortText(body);
  const json::Value& v = *doc;
  if (v.isString()) return shortText(v.asString());
  const json::Value* error = v.find("error");
  const json::Value* errors = v.find("errors");
  // Only texts count, so an object under "error" is passed over:
  // {"error":{"message":"x"},"message":"y"} gives "y". Absent places are null pointers, which
  // textOf accepts.
  for (const json::Value* place : {error, v.find("message"), error ? error->find("message") : nullptr,
                                   errors ? (errors->at(0) ? errors->at(0)->find("message") : nullptr) : nullptr,
                                   v.find("detail"), v.find("title")}) {
    std::string msg = textOf(place);
    if (!msg.empty()) return msg;
  }
  // JSON without a text in these places gives nothing rather than its raw source, however short it
  // is.
  return {};
}

base::Result<std::string> ExtractBodyError(const base::Context& ctx, std::string_view body,
                                           const std::string& selector) {
  if (selector.empty()) return std::string();
  // Not JSON: the framer has its own word on that.
  auto doc = json::Document::Parse(body);
  if (!doc.ok()) return std::string();
  // Compiled only after the body has parsed, so a broken selector goes unreported while answers
  // are not JSON.
  auto expr = jsonata::CompileCached(selector);
  if (!expr.ok()) return expr.error();
  jsonata::Options opts;
  opts.timeLimit = kSelectorTimeLimit;
  opts.maxDepth = jsonata::kSelectorMaxDepth;
  opts.context = &ctx;
  auto result = (*expr)->EvaluateDocumentValue(**doc, opts);
  if (!result.ok()) return result.error();
  const std::optional<json::Value>& v = *result;
  if (!v) return std::string();
  if (v->isString()) return std::string(base::TrimASCIISpace(v->asString()));
  // Items that are not texts or are blank leave no separator behind: ["a", "", 3, " b "] gives "a;
  // b".
  std::string out;
  if (v->isArray()) {
    for (const auto& item : v->asArray()) {
      std::string msg = textOf(&item);
      if (msg.empty()) continue;
      if (!out.empty()) out += "; ";
      out += msg;
    }
  }
  // Anything else (a number, a flag, an object) is not a message.
  return out;
}

base::Result<std::string> ExtractErrorFromHttpResponse(const base::Context& ctx, const httpclient::Response* resp,
                                                       const pluginspec::ErrorHandler* handler,
                                                       const Redactor& redact) {
  if (!resp) return base::Error::New("invalid http response");
  const std::string& body = resp->Body;
  // Returned untrimmed and even when empty; this format wins over a selector that is also set.
  if (handler && handler->errorFormat == "text") return body;
  if (!handler || handler->errorSelector.empty()) {
    std::string msg = CommonErrorMessage(body);
    if (msg.empty()) return base::Error::New("no error message found in the body");
    return msg;
  }

  auto logger = backend::log::DefaultLogger()->FromContext(ctx);
  // What the log shows of the body: bounded, without known secrets.
  std::string logged = redact ? redact(body) : body;
  // Cut after redaction: cutting first could split a secret at the limit, and the remaining part
  // would no longer match.
  if (logged.size() > kLoggedBodyBytes) logged = logged.substr(0, kLoggedBodyBytes) + "...";
  auto doc = json::Document::Parse(body);
  if (!doc.ok()) {
    logger->Error("error while un-marshaling the error message json", {"err", doc.error()});
    return doc.error();
  }
  const std::string& selector = handler->errorSelector;
  auto expr = jsonata::CompileCached(selector);
  // Compile and evaluation failures both land in this result, so the single check below logs
  // either with the selector, body and status.
  base::Result<std::optional<json::Value>> result = std::optional<json::Value>();
  if (!expr.ok()) {
    result = expr.error();
  } else {
    jsonata::Options opts;
    opts.timeLimit = kSelectorTimeLimit;
    opts.maxDepth = jsonata::kSelectorMaxDepth;
    opts.context = &ctx;
    result = (*expr)->EvaluateDocumentValue(**doc, opts);
  }
  if (!result.ok()) {
    logger->Error("error while evaluating the error message json with JSONata",
                  {"selector", selector, "err", result.error(), "response", logged, "status", resp->StatusCode});
    return result.error();
  }
  const std::optional<json::Value>& v = *result;
  // Unlike ExtractBodyError, a list is not joined here; it ends as invalid output, as does a
  // selector that matches nothing.
  if (v && v->isString()) {
    std::string msg = std::string(base::TrimASCIISpace(v->asString()));
    if (!msg.empty()) return msg;
    logger->Error("ExtractErrorFromHttpResponse invalid/empty error message received",
                  {"selector", selector, "response", logged, "status", resp->StatusCode});
    return base::Error::New("invalid/empty error message received");
  }
  logger->Error("ExtractErrorFromHttpResponse invalid output from selector",
                {"selector", selector, "response", logged, "status", resp->StatusCode});
  return base::Error::New("invalid output from selector");
}

}  // namespace pluginclient::errorhandler
