// The resource routes the host's query and configuration editors call:
// parts of the plugin spec and option lists for parameters whose values
// come from another query.
//
//   GET  /ping                                   {"message":"pong from <name>"}
//   GET  /spec                                   501
//   GET  /spec/config                            spec for the configuration editor
//   GET  /spec/query                             spec for the query editor
//   GET  /spec/query/{query_id}                  one query definition
//   POST /options/{service_id}/{query_id}/{param_key}   list of options
//   POST /dry-run                                the requests a query would send (dry_run.h)
#pragma once

#include <memory>
#include <string>

#include "backend/resource.h"
#include "backend/resource/httpadapter/http.h"
#include "base/result.h"
#include "sdk/pluginspec/pluginclient/client.h"
#include "sdk/pluginspec/pluginclient/router.h"
#include "sdk/pluginspec/spec.h"

namespace pluginclient {

// The router of a client's editor routes; the client must outlive it.
std::shared_ptr<Router> NewRouter(const Client& client);

// Serves one resource call through the router (each call builds its own).
base::Error CallResource(const Client& client, const base::Context& ctx, backend::CallResourceRequest* req,
                         backend::CallResourceResponseSender* sender);

// Writes a JSON text with status 200, or a failure as a 500 plain-text
// answer with the error's message.
void writeResponse(const base::Context& ctx, const base::Result<std::string>& json, httpadapter::ResponseWriter& w);

// The spec views the editors receive.
pluginspec::Spec specForConfigEditor(const pluginspec::Spec& spec);
pluginspec::Spec specForQueryEditor(const pluginspec::Spec& spec);

void handleGetSpecForConfigEditor(const Client& client, httpadapter::ResponseWriter& w, const httpadapter::Request& r);
void handleGetSpecForQueryEditor(const Client& client, httpadapter::ResponseWriter& w, const httpadapter::Request& r);
void handleGetQueryDef(const Client& client, httpadapter::ResponseWriter& w, const httpadapter::Request& r,
                       const RouteParams& params);
// Options of one parameter, one page at a time: the body carries the
// parameter values and the cursor; a further page is announced in a Link
// header "<?cursor=...>; rel=\"next\"".
void HandleFetchOptions(const Client& client, httpadapter::ResponseWriter& w, const httpadapter::Request& r,
                        const RouteParams& params);

}  // namespace pluginclient
