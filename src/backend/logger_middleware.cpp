// The logger middleware: a debug line when a request starts and an info
// (or, for failed requests, error) line when it completes; QueryData also
// logs every failed entry of the response.
#include <chrono>
#include <optional>

#include "backend/around_middleware.h"
#include "backend/middlewares.h"
#include "base/format.h"
#include "experimental/status/source.h"

namespace backend {

namespace {

class loggerMiddleware final : public aroundMiddleware<loggerMiddleware> {
 public:
  loggerMiddleware(HandlerPtr next, std::shared_ptr<log::Logger> logger, LogParamsFunc params)
      : aroundMiddleware(std::move(next)), logger_(std::move(logger)), params_(std::move(params)) {}

  template <class F>
  auto around(const Ctx& ctx, const PluginContext& pc, F&& call) {
    // The optional lets the lambda build the result in place without needing a default
    // constructor. logRequest runs the lambda exactly once, so the value is set by the time it is
    // returned.
    std::optional<decltype(call(ctx))> result;
    logRequest(ctx, pc, [&]() {
      result.emplace(call(ctx));
      const base::Error& err = errorOf(*result);
      return std::make_pair(RequestStatusFromError(err), err);
    });
    return std::move(*result);
  }

  base::Result<QueryDataResponsePtr> QueryData(const Ctx& ctx, QueryDataRequest* req) override {
    // Without a request there is no PluginContext to log, so the call is passed on with no log
    // lines.
    if (!req) return next().QueryData(ctx, req);
    base::Result<QueryDataResponsePtr> result = QueryDataResponsePtr();
    std::shared_ptr<log::Logger> reqLogger;
    logRequest(ctx, req->PluginContext, [&]() {
      result = next().QueryData(ctx, req);
      QueryDataOutcome out = queryDataOutcome(result);
      if (!result.ok()) return std::make_pair(out.status, out.err);
      // A success that carries no response is turned into out.err, so the caller gets this error
      // too, not just the log.
      if (!*result) {
        result = out.err;
        return std::make_pair(out.status, out.err);
      }
      for (const auto& [refID, dr] : (*result)->Responses) {
        if (!dr.Error) continue;
        // Built at the first failed entry and reused, so responses without errors don't pay for
        // it.
        if (!reqLogger) reqLogger = logger_->FromContext(ctx);
        status::Source src(dr.ErrorSource);
        reqLogger->Error("Partial data response error", {"refID", refID, "status", static_cast<int>(dr.Status),
                                                          "error", dr.Error, "statusSource", src.String()});
      }
      // The error stays empty because the entries were logged one by one above; out.status alone
      // sets the level of the completion line.
      return std::make_pair(out.status, base::Error());
    });
    return result;
  }

 private:
  template <class Run>
  void logRequest(const Ctx& ctx, const PluginContext& pc, Run&& run) {
    auto start = std::chrono::steady_clock::now();
    log::Args list;
    if (params_)  // kept for the whole request: text the list points to is copied
      for (const log::Value& v : params_(ctx, pc)) list.push_back(v.Owned());
    list.reserve(list.size() + 8);  // the completion pairs
    auto reqLogger = logger_->FromContext(ctx);
    reqLogger->Debug("Plugin Request Started", list);
    auto [st, err] = run();
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    list.emplace_back("status");
    list.emplace_back(std::string(RequestStatusString(st)));
    list.emplace_back("duration");
    list.emplace_back(base::FormatDuration(elapsed.count()));
    if (err) {
      list.emplace_back("error");
      list.emplace_back(err);
    }
    list.emplace_back("statusSource");
    list.emplace_back(status::SourceFromContext(ctx).String());
    if (st == RequestStatusError) {
      reqLogger->Error("Plugin Request Completed", list);
    } else {
      reqLogger->Info("Plugin Request Completed", list);
    }
  }

  std::shared_ptr<log::Logger> logger_;
  LogParamsFunc params_;
};

}  // namespace

HandlerMiddlewarePtr NewLoggerMiddleware(std::shared_ptr<log::Logger> logger, LogParamsFunc params) {
  return middlewareOf<loggerMiddleware>(std::move(logger), std::move(params));
}

}  // namespace backend
