/*
 * Turns the data source's settings JSON into a JsonData value. DecodeJsonData parses the text and
 * gives the root object to a LenientReader, which descends through the readRecord overloads, so
 * their nesting mirrors that of the structs: service, then auth, then TLS. Struct members that
 * have no field entry here, such as Password, Token and ClientSecret, keep their defaults and have
 * to be filled in afterwards.
 */
#include "sdk/pluginspec/pluginclient/config.h"

#include "json/parse.h"
#include "sdk/pluginspec/lenient.h"

namespace pluginclient {

using pluginspec::LenientReader;

void readRecord(LenientReader& r, const json::Value& v, SelfSignedCertConfig& o) {
  r.record(v, "SelfSignedCert", {r.field("enabled", o.enabled)});
}
// ClientCertificate and ClientKey are left out on purpose: they belong to the secure settings, as
// does Certificate of the record above.
void readRecord(LenientReader& r, const json::Value& v, ClientAuthConfig& o) {
  r.record(v, "ClientAuth", {r.field("enabled", o.enabled), r.field("serverName", o.serverName)});
}
void readRecord(LenientReader& r, const json::Value& v, TLSConfig& o) {
  r.record(v, "TLS",
           {r.field("selfSignedCert", o.selfSignedCert), r.field("clientAuth", o.clientAuth),
            r.field("skipVerification", o.skipVerification)});
}
void readRecord(LenientReader& r, const json::Value& v, AuthConfig& o) {
  // Secrets are never read from the plain settings: they come from the
  // secure settings only.
  r.record(v, "Auth",
           {r.field("id", o.id), r.field("username", o.username), r.field("keys", o.Keys),
            r.field("tokenUrl", o.TokenUrl), r.field("clientId", o.ClientId),
            r.field("tls", o.tls)});
}
void readRecord(LenientReader& r, const json::Value& v, ServerConfig& o) {
  r.record(v, "Server", {r.field("id", o.id)});
}
void readRecord(LenientReader& r, const json::Value& v, ServiceConfig& o) {
  r.record(v, "ServiceConfig",
           {r.field("disabled", o.disabled), r.field("server", o.server), r.field("auth", o.auth),
            r.field("cache", o.cache), r.field("rateLimit", o.rateLimit), r.field("retry", o.retry)});
}

// Blank text returns the defaults without reaching the parser, while malformed JSON returns the
// parser's own error.
base::Result<JsonData> DecodeJsonData(std::string_view text) {
  JsonData d;
  if (json::IsBlank(text)) return d;
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  LenientReader r;
  // Only a boolean true switches the proxy on; other types count as false.
  json::Value proxyFlag;
  r.record(*doc, "JsonData",
           {r.field("services", d.services), r.field("variables", d.variables),
            r.field("enableSecureSocksProxy", proxyFlag)});
  // Checked once after the whole tree has been read, so a partly filled d is never returned.
  if (r.failed()) return r.error();
  d.enableSecureSocksProxy = proxyFlag.isBool() && proxyFlag.asBool();
  return d;
}

}  // namespace pluginclient
