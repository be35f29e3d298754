// Redaction of a service's secrets from texts that leave the plugin (error
// messages, log lines): every form in which the plugin itself sends a
// secret is masked, not only the raw value, because an upstream may echo
// what it received (a 500 answer repeating the Authorization header, say).
#include <curl/curl.h>

#include <algorithm>

#include "base/encoding.h"
#include "sdk/pluginspec/pluginclient/client.h"
#include "sdk/pluginspec/pluginclient/oauth2.h"

namespace pluginclient {

namespace ps = pluginspec;

namespace {

// The text inside a JSON string literal of s ("" when nothing needs escaping).
std::string jsonEscaped(std::string_view s) {
  std::string out;
  bool changed = false;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      changed = true;
    }
    out += c;
  }
  return changed ? out : std::string();
}

// User and password written in a URL's authority, decoded.
std::pair<std::string, std::string> urlCredentials(const std::string& url) {
  std::pair<std::string, std::string> out;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK) {
    char* user = nullptr;
    char* pass = nullptr;
    if (curl_url_get(u, CURLUPART_USER, &user, CURLU_URLDECODE) == CURLUE_OK && user) out.first = user;
    if (curl_url_get(u, CURLUPART_PASSWORD, &pass, CURLU_URLDECODE) == CURLUE_OK && pass) out.second = pass;
    curl_free(user);
    curl_free(pass);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

std::vector<std::string> ServiceClient::sentSecretForms() const {
  const AuthConfig& a = config.auth;
  std::vector<std::string> secrets{a.Password, a.Token, a.ClientSecret, a.tls.clientAuth.ClientKey};
  if (!a.Password.empty()) secrets.push_back(base::Base64Encode(a.username + ":" + a.Password));
  // API keys as sent (with prefix and suffix) and as entered.
  for (const auto& [key, value] : a.Keys) {
    secrets.push_back(value);
    for (const auto& k : auth.keys) {
      if (k.key != key) continue;
      std::string_view raw = value;
      if (!k.prefix.empty() && raw.substr(0, k.prefix.size()) == k.prefix) raw.remove_prefix(k.prefix.size());
      if (!k.suffix.empty() && raw.size() >= k.suffix.size() && raw.substr(raw.size() - k.suffix.size()) == k.suffix)
        raw.remove_suffix(k.suffix.size());
      secrets.emplace_back(raw);
    }
  }
  // The OAuth2 client authenticates with the secret form-encoded, in the
  // form or inside HTTP basic credentials.
  if (!a.ClientSecret.empty()) {
    secrets.push_back(base::QueryEscape(a.ClientSecret));
    secrets.push_back(base::Base64Encode(base::QueryEscape(a.ClientId) + ":" + base::QueryEscape(a.ClientSecret)));
    secrets.push_back(base::Base64Encode(a.ClientId + ":" + a.ClientSecret));
  }
  if (tokenSource) secrets.push_back(tokenSource->CurrentAccessToken());
  // A password in the server URL: as written, decoded, and as the basic
  // credentials the transport sends for it.
  if (auto [user, pass] = urlCredentials(baseUrl); !pass.empty()) {
    secrets.push_back(pass);
    secrets.push_back(base::Base64Encode(user + ":" + pass));
    const auto scheme = baseUrl.find("://");
    if (scheme != std::string::npos) {
      const auto end = baseUrl.find_first_of("/?#", scheme + 3);
      const auto at = baseUrl.rfind('@', end == std::string::npos ? std::string::npos : end);
      const auto colon = baseUrl.find(':', scheme + 3);
      if (at != std::string::npos && at > scheme && colon < at)
        secrets.push_back(baseUrl.substr(colon + 1, at - colon - 1));
    }
  }
  const size_t n = secrets.size();
  for (size_t i = 0; i < n; ++i)
    if (auto escaped = jsonEscaped(secrets[i]); !escaped.empty()) secrets.push_back(std::move(escaped));
  return secrets;
}

std::string ServiceClient::redactSecrets(std::string text) const {
  std::vector<std::string> secrets = sentSecretForms();
  // Longer forms first, so that no part of one is left behind by a shorter
  // one replaced inside it.
  std::sort(secrets.begin(), secrets.end(), [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
  // Very short values would mangle ordinary words; they are not plausible
  // secrets anyway.
  for (const auto& s : secrets) {
    if (s.size() < 4) continue;
    size_t pos = 0;
    while ((pos = text.find(s, pos)) != std::string::npos) {
      text.replace(pos, s.size(), "xxxxx");
      pos += 5;
    }
  }
  return text;
}

}  // namespace pluginclient
