// The hooks a plugin built on the connector may install: query executors,
// framers, request middlewares, body composers and error-message rewrites.
// The client owns one set; the query path receives it explicitly.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/data.h"
#include "backend/httpclient/httpclient.h"
#include "base/context.h"
#include "base/result.h"
#include "data/frame.h"
#include "sdk/pluginspec/pluginclient/config.h"
#include "sdk/pluginspec/pluginclient/plan.h"
#include "sdk/pluginspec/pluginclient/query.h"
#include "sdk/pluginspec/spec.h"

namespace pluginclient {

// Parameters of a request middleware: the outgoing request may be changed.
struct MiddlewareParams {
  httpclient::Request* Req = nullptr;
  const Query* query = nullptr;
  const ServiceConfig* serviceConfig = nullptr;
  const Variables* variables = nullptr;
};
using MiddlewareFunc = std::function<void(const base::Context&, MiddlewareParams&)>;

using CustomQueryExecutor =
    std::function<backend::DataResponse(const base::Context&, const pluginspec::Query&, const Query&)>;
using CustomFramer = std::function<base::Result<data::Frames>(std::string_view body)>;

struct ErrorMessageReplacement {
  std::string Pattern;
  std::string NewMessage;
};

struct ClientCustomizations {
  std::map<std::string, CustomQueryExecutor, std::less<>> CustomQueryExecutors;
  std::map<std::string, CustomFramer, std::less<>> CustomFramers;
  std::vector<MiddlewareFunc> Middlewares;
  pluginclient::BodyComposers BodyComposers;
  std::vector<ErrorMessageReplacement> CustomErrorMessages;
};

}  // namespace pluginclient
