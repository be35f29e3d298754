// Every form in which a service sends a secret, masked in what leaves the
// plugin (see redact.h).
#include "sdk/pluginspec/pluginclient/redact.h"

#include <algorithm>

#include "base/encoding.h"
#include "data/json_check.h"

namespace pluginclient {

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

// User and password written in a URL's authority, as written (a plain
// scan: this runs for every answer's frames).
std::pair<std::string_view, std::string_view> urlCredentials(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  const auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return {userinfo, {}};
  return {userinfo.substr(0, colon), userinfo.substr(colon + 1)};
}

// Replaces every occurrence of each form (longest first) by "xxxxx";
// whether anything was replaced.
bool maskForms(std::string& text, const std::vector<std::string>& forms) {
  bool masked = false;
  for (const auto& s : forms) {
    size_t pos = 0;
    while ((pos = text.find(s, pos)) != std::string::npos) {
      text.replace(pos, s.size(), "xxxxx");
      pos += 5;
      masked = true;
    }
  }
  return masked;
}

// The JSON-escaped twin of every form that has one.
void addEscaped(std::vector<std::string>& forms, size_t from) {
  const size_t n = forms.size();
  for (size_t i = from; i < n; ++i)
    if (auto escaped = jsonEscaped(forms[i]); !escaped.empty()) forms.push_back(std::move(escaped));
}

// A value and the encodings it travels in: percent-encoded (a URL query
// string, a form) and base64.
void addEncoded(std::vector<std::string>& forms, std::string_view value) {
  if (value.empty()) return;
  forms.emplace_back(value);
  forms.push_back(base::QueryEscape(value));
  forms.push_back(base::Base64Encode(value));
}

std::vector<std::string> masked(std::vector<std::string> forms) {
  // Very short values would mangle ordinary words; they are not plausible
  // secrets anyway.
  forms.erase(std::remove_if(forms.begin(), forms.end(), [](const std::string& s) { return s.size() < 4; }),
              forms.end());
  // Longer forms first, so that no part of one is left behind by a shorter
  // one replaced inside it.
  std::sort(forms.begin(), forms.end(), [](const std::string& x, const std::string& y) {
    return x.size() != y.size() ? x.size() > y.size() : x < y;
  });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

}  // namespace

SentSecrets::SentSecrets(const ServiceDefinition& service) {
  const AuthConfig& a = service.config.auth;
  std::vector<std::string> secrets{a.Password, a.Token, a.ClientSecret, a.tls.clientAuth.ClientKey};
  if (!a.Password.empty()) secrets.push_back(base::Base64Encode(a.username + ":" + a.Password));
  // API keys as sent (with prefix and suffix) and as entered.
  // A key in the query string travels percent-encoded; any may come back
  // base64-encoded.
  for (const auto& [key, value] : a.Keys) {
    addEncoded(secrets, value);
    for (const auto& k : service.auth.keys) {
      if (k.key != key) continue;
      std::string_view raw = value;
      if (!k.prefix.empty() && raw.starts_with(k.prefix)) raw.remove_prefix(k.prefix.size());
      if (!k.suffix.empty() && raw.ends_with(k.suffix)) raw.remove_suffix(k.suffix.size());
      addEncoded(secrets, raw);
    }
  }
  // The OAuth2 client authenticates with the secret form-encoded, in the
  // form or inside HTTP basic credentials.
  if (!a.ClientSecret.empty()) {
    secrets.push_back(base::QueryEscape(a.ClientSecret));
    secrets.push_back(base::Base64Encode(base::QueryEscape(a.ClientId) + ":" + base::QueryEscape(a.ClientSecret)));
    secrets.push_back(base::Base64Encode(a.ClientId + ":" + a.ClientSecret));
  }
  // A password in the server URL: as written, decoded, and as the basic
  // credentials the transport sends for it.
  if (auto [user, pass] = urlCredentials(service.baseUrl); !pass.empty()) {
    const std::string decodedUser = base::PercentDecode(user), decodedPass = base::PercentDecode(pass);
    secrets.emplace_back(pass);
    secrets.push_back(decodedPass);
    secrets.push_back(base::Base64Encode(decodedUser + ":" + decodedPass));
  }
  addEscaped(secrets, 0);
  forms_ = std::move(secrets);
  masked_ = masked(forms_);
}

std::vector<std::string> SentSecrets::maskedForms(const std::string& currentToken,
                                                 const std::vector<std::string>& requestSecrets) const {
  if (currentToken.empty() && requestSecrets.empty()) return masked_;
  std::vector<std::string> forms = forms_;
  const size_t from = forms.size();
  if (!currentToken.empty()) forms.push_back(currentToken);
  for (const auto& s : requestSecrets) addEncoded(forms, s);
  addEscaped(forms, from);
  return masked(std::move(forms));
}

std::string SentSecrets::Redact(std::string text, const std::string& currentToken,
                                const std::vector<std::string>& requestSecrets) const {
  if (currentToken.empty() && requestSecrets.empty()) {
    maskForms(text, masked_);
  } else {
    maskForms(text, maskedForms(currentToken, requestSecrets));
  }
  return text;
}

void SentSecrets::RedactFrames(data::Frames& frames, const std::string& currentToken,
                               const std::vector<std::string>& requestSecrets) const {
  // The forms without a token or request secrets are made once, at construction.
  const bool extra = !currentToken.empty() || !requestSecrets.empty();
  std::vector<std::string> withExtra;
  if (extra) withExtra = maskedForms(currentToken, requestSecrets);
  const std::vector<std::string>& forms = extra ? withExtra : masked_;
  if (forms.empty()) return;  // a service without secrets (the common case) pays nothing more
  auto texts = [&](std::vector<std::string>& values) {
    for (auto& v : values) maskForms(v, forms);
  };
  auto raw = [&](std::vector<data::RawJSON>& values) {
    for (auto& v : values)
      // A secret that was not inside a JSON string (a number, say) would
      // leave the cell unreadable: the whole cell is masked then.
      if (maskForms(v.bytes, forms) && !data::IsValidJSONValue(v.bytes)) v.bytes = "\"xxxxx\"";
  };
  for (auto& frame : frames) {
    if (!frame) continue;
    maskForms(frame->Name, forms);
    for (auto& field : frame->Fields) {
      if (!field) continue;
      maskForms(field->Name, forms);
      if (field->Labels)
        for (auto& [key, value] : *field->Labels) maskForms(value, forms);
      if (auto* v = field->StorageIf<data::Vector<std::string>>()) texts(v->MutableValues());
      if (auto* v = field->StorageIf<data::NullableVector<std::string>>()) texts(v->MutableValues());
      if (auto* v = field->StorageIf<data::Vector<data::RawJSON>>()) raw(v->MutableValues());
      if (auto* v = field->StorageIf<data::NullableVector<data::RawJSON>>()) raw(v->MutableValues());
    }
  }
}

}  // namespace pluginclient
