/*
 * Derives proxy options by joining two sources: the host's client configuration from the context
 * and a data source's own JSON and decrypted settings. ProxyOptionsFromContext fetches the first
 * and hands it to ProxyOptions, which decides whether the data source wants the proxy and fills in
 * credentials and timeouts. Throughout, an error means unusable settings, while an empty optional
 * means the proxy is not in use.
 */
#include "backend/proxy/settings.h"

#include <cmath>

#include "base/format.h"
#include "json/parse.h"

namespace proxy {
namespace {

base::Result<json::Value> decodeObject(const std::string& text) {
  // Blank text and a JSON null both count as no settings; other non-object values are errors.
  if (json::IsBlank(text)) return json::Value::MakeObject();
  auto v = json::Parse(text);
  if (!v.ok()) return v.error();
  if (!v->isObject()) {
    // Indexed by the numeric value of kind(), so the order must match that enumeration.
    static const char* kinds[] = {"null", "bool", "number", "string", "array", "object"};
    if (v->isNull()) return json::Value::MakeObject();  // null decodes into an empty map
    return base::Errorf("json: cannot unmarshal %s into value of type map[string]interface {}",
                        kinds[static_cast<int>(v->kind())]);
  }
  return v;
}

// Absent: the default; a number: whole seconds (truncated); anything else: 0.
Duration secondsSetting(const json::Value& obj, std::string_view key, Duration fallback) {
  const json::Value* v = obj.find(key);
  if (!v) return fallback;
  if (!v->isNumber()) return Duration::zero();
  // Fractions are dropped toward zero: 2.9 becomes 2 and 0.5 becomes 0, which as a timeout means
  // the SOCKS dialer sets no limit of its own.
  double s = std::trunc(v->asNumber());
  // Clamp to what a nanosecond count can hold.
  constexpr double kMaxSeconds = 9.2e9;
  // Without the clamp, 1e10 seconds would be 1e19 nanoseconds, beyond the 64-bit limit of about
  // 9.22e18.
  if (s > kMaxSeconds) s = kMaxSeconds;
  if (s < -kMaxSeconds) s = -kMaxSeconds;
  return std::chrono::seconds(static_cast<int64_t>(s));
}

}  // namespace

// A field-by-field copy: a field added to both structures stays at its default here until it is
// copied too.
ClientCfg ClientCfgFromHost(const config::ProxyClientCfg& c) {
  ClientCfg out;
  out.ClientCert = c.ClientCert;
  out.ClientKey = c.ClientKey;
  out.RootCAs = c.RootCAs;
  out.ClientCertVal = c.ClientCertVal;
  out.ClientKeyVal = c.ClientKeyVal;
  out.RootCAsVals = c.RootCAsVals;
  out.ProxyAddress = c.ProxyAddress;
  out.ServerName = c.ServerName;
  out.AllowInsecure = c.AllowInsecure;
  return out;
}

base::Result<std::optional<ClientCfg>> ClientCfgFromContext(const base::Context& ctx) {
  auto p = config::VantoraConfigFromContext(ctx).Proxy();
  if (!p.ok()) return p.error();
  if (!p->has_value()) return std::optional<ClientCfg>();
  return std::optional<ClientCfg>(ClientCfgFromHost((*p)->ClientCfg));
}

base::Result<std::optional<Options>> ProxyOptions(const DataSourceSettings& ds, std::optional<ClientCfg> clientCfg) {
  auto obj = decodeObject(ds.JSONData);
  if (!obj.ok()) return obj.error();
  const json::Value* enabled = obj->find("enableSecureSocksProxy");
  // Only a JSON true enables the proxy; the string "true" or the number 1 leaves it off without an
  // error.
  if (!enabled || !enabled->isBool() || !enabled->asBool()) return std::optional<Options>();

  Options o;
  o.Enabled = true;
  o.DatasourceName = ds.Name;
  o.DatasourceType = ds.Type;
  AuthOptions auth;
  // The UID is the fallback username. A string in the settings replaces it, even an empty one, and
  // a value of another type fails.
  auth.Username = ds.UID;
  if (const json::Value* u = obj->find("secureSocksProxyUsername")) {
    if (!u->isString()) return base::Error::New("secureSocksProxyUsername must be a string");
    auth.Username = u->asString();
  }
  // Without a stored password it stays empty, which socks5::Connect refuses if the proxy picks
  // password authentication.
  if (ds.DecryptedSecureJSONData) {
    auto it = ds.DecryptedSecureJSONData->find("secureSocksProxyPassword");
    if (it != ds.DecryptedSecureJSONData->end()) auth.Password = it->second;
  }
  o.Auth = std::move(auth);
  o.Timeouts = TimeoutOptions{secondsSetting(*obj, "timeout", kDefaultTimeout),
                              secondsSetting(*obj, "keepAlive", kDefaultKeepAlive)};
  o.ClientCfg = std::move(clientCfg);
  return std::optional<Options>(std::move(o));
}

base::Result<std::optional<Options>> ProxyOptionsFromContext(const base::Context& ctx, const DataSourceSettings& ds) {
  // The host configuration is read first, so its parse error is returned even for a data source
  // that has not enabled the proxy.
  auto cfg = ClientCfgFromContext(ctx);
  if (!cfg.ok()) return cfg.error();
  return ProxyOptions(ds, std::move(*cfg));
}

}  // namespace proxy
