// The connector client (the data source instance) and its per-service
// clients, built from the plugin spec and the data source settings.
// Immutable after New returns; shared by all concurrent calls.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backend/data.h"
#include "backend/diagnostics.h"
#include "backend/httpclient/httpclient.h"
#include "backend/plugin_context.h"
#include "backend/proxy/options.h"
#include "base/context.h"
#include "base/result.h"
#include "data/frame.h"
#include "sdk/pluginspec/pluginclient/config.h"
#include "sdk/pluginspec/pluginclient/plan.h"
#include "sdk/pluginspec/pluginclient/query.h"
#include "sdk/pluginspec/pluginclient/upstream/upstream.h"
#include "sdk/pluginspec/pluginclient/url_cache.h"
#include "sdk/pluginspec/spec.h"

namespace pluginclient {

class TokenSource;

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

// What the service's HTTP client is built from besides the TLS settings:
// the data source's secure SOCKS proxy options (absent: no proxy).
struct HTTPClientOptions {
  std::optional<proxy::Options> ProxyOptions;
};

// One sent request and what came back. Exactly one of response/err is set
// when a request was made; request is absent when none could be built.
struct FetchOutcome {
  std::optional<httpclient::Request> request;
  std::optional<httpclient::Response> response;
  base::Error err;
  std::optional<std::chrono::milliseconds> cacheAge;  // the answer came from the response cache
};

// A successful exchange.
struct fetchResult {
  std::string body;
  httpclient::Response response;
  httpclient::Request request;
  std::string urlString;
  std::optional<std::chrono::milliseconds> cacheAge;
};

// An error response or a value.
template <class T>
using OrResponse = std::variant<T, backend::DataResponse>;

using FetchFunc = std::function<FetchOutcome(const base::Context&)>;

struct ServiceInputs {
  std::string serviceId;  // names the service in construction errors
  const pluginspec::Spec* spec = nullptr;
  // The same spec when it is already shared (the client's): the service
  // keeps it instead of a copy of its own.
  std::shared_ptr<const pluginspec::Spec> sharedSpec;
  const pluginspec::Service* service = nullptr;
  ServiceConfig config;
  HTTPClientOptions httpOptions;
};

class ServiceClient {
 public:
  // Identity and definitions.
  std::string id;
  std::string name;
  std::string description;
  std::shared_ptr<const pluginspec::Spec> pluginSpec;
  pluginspec::Service serviceSpec;
  std::string baseUrl;
  pluginspec::AuthMethod auth;
  std::map<std::string, pluginspec::Query, std::less<>> queryDefs;
  ServiceConfig config;
  std::shared_ptr<const httpclient::Client> HTTPClient;
  std::shared_ptr<TokenSource> tokenSource;  // oauth2 client credentials only
  std::function<const Variables&()> getVariables;
  std::function<const ClientCustomizations&()> getCustomizations;
  // Composed request URLs (see url_cache.h); shared by copies.
  std::shared_ptr<UrlCache> urlCache = std::make_shared<UrlCache>();
  // Coalescing, cache, rate limit and Retry-After of this service's
  // requests; shared by copies.
  std::shared_ptr<const upstream::Upstream> etiquette;

  // One query end to end.
  backend::DataResponse Query(const base::Context& ctx, const backend::QueryDataRequest& req,
                              const pluginclient::Query& q, const backend::DataQuery& dq,
                              const ClientCustomizations& cz) const;
  backend::CheckHealthResult CheckHealth(const base::Context& ctx, const backend::CheckHealthRequest& req) const;

  // Requests.
  FetchOutcome Fetch(const base::Context& ctx, const std::string& method, const std::string& path,
                     const std::optional<std::string>& body, const UrlValues& values,
                     const pluginclient::Query& q) const;
  FetchOutcome FetchURL(const base::Context& ctx, const std::string& method, const std::string& url,
                        const std::optional<std::string>& body, const pluginclient::Query& q) const;
  bool sameHost(const std::string& url) const;

  // Planning, execution and framing (see execute.cpp); pagination drives
  // these page by page.
  OrResponse<QueryPlan> prepareQuery(const base::Context& ctx, const backend::QueryDataRequest& req,
                                     const backend::DataQuery& dq, const pluginclient::Query& q,
                                     const ClientCustomizations& cz) const;
  OrResponse<std::pair<fetchResult, data::Frames>> fetchAndFrame(
      const base::Context& ctx, const backend::QueryDataRequest& req, const QueryPlan& plan,
      const FetchFunc& fetch, const backend::DataQuery& dq, const ClientCustomizations& cz) const;
  backend::DataResponse fetchSingle(const base::Context& ctx, const backend::QueryDataRequest& req,
                                    const QueryPlan& plan, const backend::DataQuery& dq,
                                    const ClientCustomizations& cz) const;
  // The text with this service's secrets (and current access token)
  // replaced by "xxxxx".
  std::string redactSecrets(std::string text) const;
  // The same in the frames of an answer: frame and field names, labels,
  // text and JSON cells (an upstream may echo the request's credentials).
  void redactFrames(data::Frames& frames) const;

 private:
  friend struct ServiceClientTestAccess;  // the request-building tests

  FetchOutcome send(const base::Context& ctx, httpclient::Request req, const pluginclient::Query& q) const;
  // The request (absent when none could be built) and any error; an
  // authentication error comes with the request.
  std::pair<std::optional<httpclient::Request>, base::Error> getRequest(
      const std::string& method, const std::string& path, const std::optional<std::string>& body,
      const UrlValues& values) const;
  base::Error applyAuth(httpclient::Request& req) const;
  base::Error validateVariables() const;
  bool matchesHealthCheckIf(const pluginspec::Query& def) const;
  OrResponse<fetchResult> executeRequest(const base::Context& ctx, const FetchFunc& fetch,
                                         const std::string& queryType, const pluginspec::Query& def,
                                         const ClientCustomizations& cz) const;
  // The fetcher of one unpaginated page of a plan (which must outlive it).
  FetchFunc planFetcher(const QueryPlan& plan) const;
  // Every form in which this service sends a secret: raw values, encodings
  // (basic credentials, form encoding), API keys with and without their
  // prefix and suffix, the current access token, a server URL's password.
  std::vector<std::string> sentSecretForms() const;
  // sentSecretForms as they are masked: long enough, longest first, once.
  std::vector<std::string> maskedForms() const;
};

using ServiceClientPtr = std::shared_ptr<const ServiceClient>;

class Client {
 public:
  std::string Name;
  std::shared_ptr<const pluginspec::Spec> Spec;
  std::map<std::string, ServiceClientPtr, std::less<>> Services;
  std::shared_ptr<ClientCustomizations> Customizations = std::make_shared<ClientCustomizations>();

  base::Result<backend::QueryDataResponsePtr> QueryData(const base::Context& ctx,
                                                        const backend::QueryDataRequest& req) const;
  backend::CheckHealthResult CheckHealth(const base::Context& ctx, const backend::CheckHealthRequest& req) const;
  // Checks the customizations against the spec's executors and framers.
  base::Error Validate(const pluginspec::Spec& spec) const;
};

using ClientPtr = std::shared_ptr<Client>;
using ClientOption = std::function<void(Client&)>;

// Builds the instance. Options run after the service clients exist and
// before Validate.
base::Result<ClientPtr> New(const base::Context& ctx, const pluginspec::Spec& spec,
                            const backend::DataSourceInstanceSettings& settings,
                            const std::vector<ClientOption>& options = {});
// The same around a spec shared by every instance (no copy is made).
base::Result<ClientPtr> New(const base::Context& ctx, std::shared_ptr<const pluginspec::Spec> spec,
                            const backend::DataSourceInstanceSettings& settings,
                            const std::vector<ClientOption>& options = {});

base::Result<std::shared_ptr<ServiceClient>> NewService(const base::Context& ctx, const Variables& variables,
                                                        const ServiceInputs& in);

// The value of a variable: the settings' value when present (even empty),
// else the definition's default. Error "definition not found for variable `%s`".
base::Result<std::string> GetVariableValue(const std::string& id,
                                           const pluginspec::Map<pluginspec::Variable>& defs,
                                           const Variables& values);
// The data source's variable values, with the declared default of every
// variable the settings have no entry for.
Variables VariablesWithDefaults(const pluginspec::Map<pluginspec::Variable>& defs, const Variables& values);
// Replaces every "{id}" in text by value.
std::string ApplyVariable(std::string text, const std::string& id, const std::string& value);

// The HTTP client options of a data source (its proxy options, from the
// settings and the host configuration in ctx).
base::Result<HTTPClientOptions> HTTPClientOptionsFor(const base::Context& ctx,
                                                     const backend::DataSourceInstanceSettings& settings);

}  // namespace pluginclient
