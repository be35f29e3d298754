// The data source's JSON settings as the connector reads them, and the
// per-service settings (with credentials filled in from secure settings
// during construction).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sdk/pluginspec/pluginclient/query.h"
#include "sdk/pluginspec/pluginclient/upstream/settings.h"

namespace json {
class Value;
}
namespace pluginspec {
class LenientReader;
}

namespace pluginclient {

struct SelfSignedCertConfig {
  bool enabled = false;
  std::string Certificate;  // PEM, from secure settings
};

struct ClientAuthConfig {
  bool enabled = false;
  std::string serverName;
  std::string ClientCertificate;  // PEM, from secure settings
  std::string ClientKey;          // PEM, from secure settings
};

struct TLSConfig {
  SelfSignedCertConfig selfSignedCert;
  ClientAuthConfig clientAuth;
  bool skipVerification = false;
};

struct AuthConfig {
  std::string id;
  std::string username;
  std::string Password;      // secure
  std::string Token;         // secure
  std::map<std::string, std::string, std::less<>> Keys;  // api keys, secure values
  std::string TokenUrl;
  std::string ClientId;
  std::string ClientSecret;  // secure
  TLSConfig tls;
};

struct ServerConfig {
  std::string id;
};

struct ServiceConfig {
  bool disabled = false;
  ServerConfig server;
  AuthConfig auth;
  // Upstream etiquette (upstream/settings.h), checked when the service
  // client is built.
  upstream::CacheSettings cache;
  upstream::RateLimitSettings rateLimit;
  upstream::RetrySettings retry;
};

struct JsonData {
  std::map<std::string, ServiceConfig, std::less<>> services;
  Variables variables;
  bool enableSecureSocksProxy = false;
};

// Decodes the settings JSON leniently; empty or blank text reads as {}.
base::Result<JsonData> DecodeJsonData(std::string_view json);

// Readers of the settings records, found by pluginspec::LenientReader
// through argument-dependent lookup.
void readRecord(pluginspec::LenientReader& r, const json::Value& v, SelfSignedCertConfig& o);
void readRecord(pluginspec::LenientReader& r, const json::Value& v, ClientAuthConfig& o);
void readRecord(pluginspec::LenientReader& r, const json::Value& v, TLSConfig& o);
void readRecord(pluginspec::LenientReader& r, const json::Value& v, AuthConfig& o);
void readRecord(pluginspec::LenientReader& r, const json::Value& v, ServerConfig& o);
void readRecord(pluginspec::LenientReader& r, const json::Value& v, ServiceConfig& o);

}  // namespace pluginclient
