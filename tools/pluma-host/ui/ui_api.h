// The playground's JSON API: each route is one gRPC call to the plugin,
// the same calls the dashboard host makes. The editor routes pass the
// plugin's own answers through; nothing of the settings (least of all the
// secure ones) is ever written into an answer.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>

#include "pluginv2/backend.pb.h"
#include "ui_server.h"

namespace plumahost::ui {

struct PluginLink {
  std::shared_ptr<grpc::Channel> channel;
  std::function<pluginv2::PluginContext()> pluginContext;
  double timeoutSeconds = 30;
};

// Routes (paths below /api):
//   GET  /api/spec/query                       services and queries
//   GET  /api/spec/query/QUERY                 a query's parameters
//   POST /api/options/SERVICE/QUERY/PARAM      a parameter's option list
//   POST /api/query   {serviceId, queryType, params, from, to, live}  (ms since the epoch)
//   POST /api/health  each enabled service checked on its own
//   POST /api/live    {channel}  a query's live channel followed (ui_live.h)
HttpResponse HandleApi(const PluginLink& link, const HttpRequest& req);

}  // namespace plumahost::ui
