/*
 * Sets how many body bytes a request may read and keeps a running total in a counter held by the
 * context, so that requests made under one counter context share one total.
 */
#include "sdk/pluginspec/pluginclient/response_cap.h"

#include "base/env.h"
#include "config/vantora_cfg.h"

namespace pluginclient {
namespace {

const base::ContextKey<std::shared_ptr<ResponseBytesCounter>> kCounterKey{"pluginclient.responseBytes"};

ResponseBytesCounter* counterOf(const base::Context& ctx) {
  const auto* c = ctx.Value(kCounterKey);
  return c ? c->get() : nullptr;
}

}  // namespace

int64_t MaxResponseBytes() { return base::EnvNonNegative(kMaxResponseBytesEnv, kDefaultMaxResponseBytes); }

base::Context WithResponseBytesCounter(const base::Context& ctx) {
  return ctx.WithValue(kCounterKey, std::make_shared<ResponseBytesCounter>());
}

void ApplyResponseLimit(const base::Context& ctx, httpclient::DoOptions& opts) {
  // Only a positive host limit wins; zero, or no host configuration in the context, falls through
  // to the environment cap.
  int64_t hostLimit = 0;
  if (const config::VantoraCfg* cfg = config::VantoraConfigPtrFromContext(ctx)) hostLimit = cfg->ResponseLimit();
  if (hostLimit > 0) {
    opts.MaxBodyBytes = hostLimit;
    // Cleared because the environment variable does not govern this limit.
    opts.LimitVariable = {};
  } else {
    opts.MaxBodyBytes = MaxResponseBytes();
    opts.LimitVariable = opts.MaxBodyBytes > 0 ? kMaxResponseBytesEnv : "";
  }
  // Without a counter AlreadyRead keeps the caller's value.
  if (ResponseBytesCounter* c = counterOf(ctx)) opts.AlreadyRead = c->read.load(std::memory_order_relaxed);
}

void CountResponseBytes(const base::Context& ctx, int64_t n) {
  if (ResponseBytesCounter* c = counterOf(ctx)) c->read.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace pluginclient
