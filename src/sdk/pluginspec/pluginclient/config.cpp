#include "sdk/pluginspec/pluginclient/config.h"

#include "json/parse.h"
#include "sdk/pluginspec/lenient.h"

namespace pluginclient {

using pluginspec::LenientReader;

namespace {

template <class T>
LenientReader::Member member(LenientReader& r, std::string_view name, T& field) {
  return LenientReader::Member{name, [&r, &field](const json::Value& v) { r.read(v, field); }};
}

}  // namespace

void readRecord(LenientReader& r, const json::Value& v, SelfSignedCertConfig& o) {
  r.record(v, "SelfSignedCert", {member(r, "enabled", o.enabled)});
}
void readRecord(LenientReader& r, const json::Value& v, ClientAuthConfig& o) {
  r.record(v, "ClientAuth", {member(r, "enabled", o.enabled), member(r, "serverName", o.serverName)});
}
void readRecord(LenientReader& r, const json::Value& v, TLSConfig& o) {
  r.record(v, "TLS",
           {member(r, "selfSignedCert", o.selfSignedCert), member(r, "clientAuth", o.clientAuth),
            member(r, "skipVerification", o.skipVerification)});
}
void readRecord(LenientReader& r, const json::Value& v, AuthConfig& o) {
  // Secrets are never read from the plain settings: they come from the
  // secure settings only.
  r.record(v, "Auth",
           {member(r, "id", o.id), member(r, "username", o.username), member(r, "keys", o.Keys),
            member(r, "tokenUrl", o.TokenUrl), member(r, "clientId", o.ClientId),
            member(r, "tls", o.tls)});
}
void readRecord(LenientReader& r, const json::Value& v, ServerConfig& o) {
  r.record(v, "Server", {member(r, "id", o.id)});
}
void readRecord(LenientReader& r, const json::Value& v, ServiceConfig& o) {
  r.record(v, "ServiceConfig",
           {member(r, "disabled", o.disabled), member(r, "server", o.server), member(r, "auth", o.auth),
            member(r, "cache", o.cache), member(r, "rateLimit", o.rateLimit), member(r, "retry", o.retry)});
}

base::Result<JsonData> DecodeJsonData(std::string_view text) {
  JsonData d;
  if (json::IsBlank(text)) return d;
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  LenientReader r;
  // Only a boolean true switches the proxy on; other types count as false.
  json::Value proxyFlag;
  r.record(*doc, "JsonData",
           {member(r, "services", d.services), member(r, "variables", d.variables),
            member(r, "enableSecureSocksProxy", proxyFlag)});
  if (r.failed()) return r.error();
  d.enableSecureSocksProxy = proxyFlag.isBool() && proxyFlag.asBool();
  return d;
}

}  // namespace pluginclient
