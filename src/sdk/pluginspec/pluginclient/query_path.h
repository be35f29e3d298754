// The query path: functions over a service client's definition and sender,
// with the client's customizations and the host's request passed
// explicitly. Plan (query_data.cpp), send and frame (execute.cpp), and
// either one answer or the pages of a paginated definition (paged_query.cpp,
// which binds pagination.h's page source to a service).
#pragma once

#include <string>
#include <utility>

#include "backend/data.h"
#include "base/context.h"
#include "sdk/pluginspec/pluginclient/client.h"
#include "sdk/pluginspec/pluginclient/exchange.h"
#include "sdk/pluginspec/pluginclient/plan.h"

namespace pluginclient {

// What every step of one query runs against.
struct QueryCall {
  const ServiceClient& service;
  const backend::QueryDataRequest& request;
  const ClientCustomizations& customizations;
};

// Plans the query (PlanQuery) or answers it: a failed plan as an error
// response (logged), a custom executor's response.
OrResponse<QueryPlan> prepareQuery(const base::Context& ctx, const QueryCall& call, const Query& q);

// Runs the fetch, classifies the exchange and frames a successful answer;
// the frames carry the request's URL and none of the service's secrets.
OrResponse<FramedFetch> fetchAndFrame(const base::Context& ctx, const QueryCall& call, const QueryPlan& plan,
                                      const FetchFunc& fetch);

// One request without pagination: the non-absent frames with status 200,
// or the error response.
backend::DataResponse fetchSingle(const base::Context& ctx, const QueryCall& call, const QueryPlan& plan);

// All pages of a paginated plan as the query's response: the non-absent
// frames with status 200, or the failing page's error response.
backend::DataResponse collectPagesResponse(const base::Context& ctx, const QueryCall& call, const QueryPlan& plan);

// One page of a query and the cursor of the next one: plans the query,
// then fetches the page the cursor names (or, without pagination, the one
// answer). Errors come back as the response with an empty cursor.
std::pair<backend::DataResponse, std::string> QueryPage(const base::Context& ctx, const QueryCall& call,
                                                        const Query& q, const std::string& cursor);

}  // namespace pluginclient
