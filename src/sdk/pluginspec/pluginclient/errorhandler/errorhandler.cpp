/*
 * Finds the message to show for a failed HTTP answer, either the body as it stands or the string a
 * JSONata selector yields from the JSON body. The steps run in a fixed order (arguments, plain
 * text shortcut, parse, compile, evaluate, type check), and the first failure returns an error.
 * The redactor touches only the copy of the body meant for the log; the returned text is raw, so
 * the caller has to redact it before showing it.
 */
#include "sdk/pluginspec/pluginclient/errorhandler/errorhandler.h"

#include "backend/log/logger.h"
#include "base/strings.h"
#include "json/parse.h"
#include "jsonata/jsonata.h"

namespace pluginclient::errorhandler {

namespace {

// Bounds a selector's evaluation so a hostile expression cannot stall a query.
constexpr std::chrono::milliseconds kSelectorTimeLimit{1000};
constexpr size_t kLoggedBodyBytes = 4096;

}  // namespace

base::Result<std::string> ExtractErrorFromHttpResponse(const base::Context& ctx, const httpclient::Response* resp,
                                                       const pluginspec::ErrorHandler* handler,
                                                       const Redactor& redact) {
  if (!resp) return base::Error::New("invalid http response");
  if (!handler) return base::Error::New("invalid error handler");
  const std::string& body = resp->Body;
  // A handler without a selector acts like "text" whatever its format. The body may be empty, so
  // callers need a fallback message.
  if (handler->errorFormat == "text" || handler->errorSelector.empty()) return body;

  auto logger = backend::log::DefaultLogger()->FromContext(ctx);
  // What the log shows of the body: bounded, without known secrets.
  std::string logged = redact ? redact(body) : body;
  // Cutting comes after redaction, since a secret split at the limit would no longer match and its
  // first part would be logged. A body of 5000 bytes is logged as 4096 bytes plus the dots.
  if (logged.size() > kLoggedBodyBytes) logged = logged.substr(0, kLoggedBodyBytes) + "...";
  auto doc = json::Parse(body);
  if (!doc.ok()) {
    logger->Error("error while un-marshaling the error message json", {"err", doc.error()});
    return doc.error();
  }
  const std::string& selector = handler->errorSelector;
  auto expr = jsonata::Expression::Compile(selector);
  // Starts as an empty value so that compile and evaluation errors end up in one variable and
  // share the report below.
  base::Result<std::optional<json::Value>> result = std::optional<json::Value>();
  if (!expr.ok()) {
    result = expr.error();
  } else {
    jsonata::Options opts;
    opts.timeLimit = kSelectorTimeLimit;
    opts.maxDepth = jsonata::kSelectorMaxDepth;
    opts.context = &ctx;
    result = expr->Evaluate(&*doc, nullptr, opts);
  }
  if (!result.ok()) {
    logger->Error("error while evaluating the error message json with JSONata",
                  {"selector", selector, "err", result.error(), "response", logged, "status", resp->StatusCode});
    return result.error();
  }
  const std::optional<json::Value>& v = *result;
  // Only a string counts: " quota exceeded " becomes "quota exceeded", and blanks alone are an
  // error. A number, an object or no match at all falls through to the last error.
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
