/*
 * Answers typed questions about a map of text settings and carries that map in a request context.
 * Get reads a missing key as empty text; where absence has to be reported, or filled in from the
 * environment, the map is searched directly. Numbers, booleans and lists are parsed anew on each
 * call, so malformed text shows up when a setting is asked for.
 */
#include "config/vantora_cfg.h"

#include <charconv>
#include <cstdlib>
#include <set>

#include "backend/log/logger.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"

namespace config {

namespace {

// Get returns a reference, so the empty text for missing keys needs an object that outlives the
// call.
const std::string kEmpty;

const base::ContextKey<std::shared_ptr<const VantoraCfg>> kConfigKey{"config.vantoraCfg"};

template <class I>
bool parseInt(const std::string& s, I& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') ++b;  // decimal text may carry a plus sign
  // from_chars takes no leading '+' or white space, and reports overflow. On false, out may still
  // have been written: "12x" stores 12 before p == e fails, so callers must not use it.
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e;
}


const char* getenvOrNull(const char* k) { return std::getenv(k); }

}  // namespace

const std::string& VantoraCfg::Get(std::string_view key) const {
  auto it = config_.find(key);
  return it == config_.end() ? kEmpty : it->second;
}

featuretoggles::FeatureToggles VantoraCfg::FeatureToggles() const {
  return featuretoggles::Parse(Get(featuretoggles::kEnabledFeatures));
}

bool VantoraCfg::FeatureToggleEnabled(std::string_view name) const {
  const std::string& list = Get(featuretoggles::kEnabledFeatures);
  // Split turns an empty list into one empty piece, which an empty name would match.
  if (list.empty()) return false;
  for (const std::string& item : base::Split(list, ','))
    if (item == name) return true;
  return false;
}

std::vector<std::string> VantoraCfg::Diff(const VantoraCfg& other) const { return config::Diff(this, &other); }

bool Equal(const VantoraCfg* a, const VantoraCfg* b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return a->Equal(*b);
}

// Keys that were added, removed or changed, in sorted order: {x:1, y:2} against {y:3, z:4} gives
// x, y, z. When one side is null, the other's keys are all listed in its own map order.
std::vector<std::string> Diff(const VantoraCfg* a, const VantoraCfg* b) {
  std::vector<std::string> out;
  if (!a && !b) return out;
  if (!a || !b) {
    for (const auto& [k, v] : (a ? a : b)->Config()) out.push_back(k);
    return out;
  }
  std::set<std::string> keys;
  for (const auto& [k, v] : a->Config()) {
    auto it = b->Config().find(k);
    if (it == b->Config().end() || it->second != v) keys.insert(k);
  }
  for (const auto& [k, v] : b->Config())
    if (!a->Config().count(k)) keys.insert(k);
  out.assign(keys.begin(), keys.end());
  return out;
}

// The hash distinguishes instances that use different proxy client keys
// without putting key material in the cache key: the last 3 bytes of the
// PKCS #8 body, base64 encoded.
std::string VantoraCfg::ProxyHash() const {
  const std::string& key = Get(kProxyClientKeyVal);
  // Having no key is normal and returns quietly; a key that cannot be used also gives an empty
  // hash, but logs a warning.
  if (key.empty()) return "";
  auto block = base::DecodePEM(key);
  if (!block) {
    backend::log::DefaultLogger()->Warn("ProxyHash(): key contents are not PEM-encoded");
    return "";
  }
  // PKCS #8 blocks carry exactly this label, so "RSA PRIVATE KEY" is refused.
  if (block->type != "PRIVATE KEY") {
    backend::log::DefaultLogger()->Warn("ProxyHash(): key contents are not PEM-encoded private key");
    return "";
  }
  if (block->der.size() < 3) {
    backend::log::DefaultLogger()->Warn("ProxyHash(): key contents too short");
    return "";
  }
  return base::Base64Encode(std::string_view(block->der).substr(block->der.size() - 3));
}

base::Result<std::optional<config::Proxy>> VantoraCfg::Proxy() const {
  // Only the exact text "true" enables the proxy; "1" and "TRUE" do not, unlike the boolean below.
  // An empty optional means disabled, which is not an error.
  if (Get(kProxyEnabled) != "true") return std::optional<config::Proxy>();
  config::Proxy p;
  auto& c = p.ClientCfg;
  if (auto it = config_.find(kProxyAllowInsecure); it != config_.end()) {
    auto b = base::ParseBoolText(it->second);
    if (!b) {
      auto inner = base::Errorf("invalid boolean %q", it->second);
      // %w keeps inner as the cause, and its text ends the message, as in: invalid boolean
      // "maybe".
      return base::Errorf("parsing %s, value must be a boolean: %w", kProxyAllowInsecure, inner);
    }
    c.AllowInsecure = *b;
  }
  if (auto it = config_.find(kProxyRootCAVals); it != config_.end()) c.RootCAsVals = base::Split(it->second, ',');
  c.ClientCert = Get(kProxyClientCert);
  c.ClientCertVal = Get(kProxyClientCertVal);
  c.ClientKey = Get(kProxyClientKey);
  c.ClientKeyVal = Get(kProxyClientKeyVal);
  c.RootCAs = base::Split(Get(kProxyRootCA), ' ');
  c.ProxyAddress = Get(kProxyAddress);
  c.ServerName = Get(kProxyServerName);
  return std::optional<config::Proxy>(std::move(p));
}

base::Result<std::string> VantoraCfg::AppURL() const {
  // An entry in the map wins even when its value is empty, whereas an empty environment variable
  // counts as unset.
  if (auto it = config_.find(kAppURL); it != config_.end()) return it->second;
  if (const char* v = getenvOrNull(kAppURL); v && *v) return std::string(v);
  return base::Error::New("app URL not set in config. A more recent version of Vantora may be required");
}

base::Result<int> VantoraCfg::ConcurrentQueryCount() const {
  auto it = config_.find(kConcurrentQueryCount);
  if (it == config_.end()) return base::Error::New("ConcurrentQueryCount not set in config");
  int n = 0;
  // Text beyond the range of int fails here as well; negative numbers are accepted.
  if (!parseInt(it->second, n)) return base::Error::New("ConcurrentQueryCount cannot be converted to integer");
  return n;
}

base::Result<SQLConfig> VantoraCfg::SQL() const {
  SQLConfig out;
  struct Item {
    const char* key;
    const char* name;
    const char* badText;
    long* target;
  };
  const Item items[] = {
      {kSQLMaxOpenConnsDefault, "SQLDatasourceMaxOpenConnsDefault", "SQLDatasourceMaxOpenConnsDefault config value is not a valid integer",
       &out.DefaultMaxOpenConns},
      {kSQLMaxIdleConnsDefault, "SQLDatasourceMaxIdleConnsDefault", "SQLDatasourceMaxIdleConnsDefault config value is not a valid integer",
       &out.DefaultMaxIdleConns},
      {kSQLMaxConnLifetimeSecondsDefault, "SQLDatasourceMaxConnLifetimeDefault",
       "SQLDatasourceMaxConnLifetimeDefault config value is not a valid integer", &out.DefaultMaxConnLifetimeSeconds},
  };
  // The first missing or malformed entry ends the call, so values already stored in out are
  // dropped with it.
  for (const auto& item : items) {
    auto it = config_.find(item.key);
    if (it == config_.end()) return base::Error::New(std::string(item.name) + " not set in config");
    if (!parseInt(it->second, *item.target)) return base::Error::New(item.badText);
  }
  auto it = config_.find(kSQLRowLimit);
  if (it == config_.end()) return base::Error::New("RowLimit not set in config");
  if (!parseInt(it->second, out.RowLimit)) return base::Error::New("RowLimit in config is not a valid integer");
  return out;
}

base::Result<std::string> VantoraCfg::UserFacingDefaultError() const {
  auto it = config_.find(kUserFacingDefaultError);
  if (it == config_.end()) return base::Error::New("UserFacingDefaultError not set in config");
  return it->second;
}

int64_t VantoraCfg::ResponseLimit() const {
  int64_t n = 0;
  // Missing, empty and malformed limits all become 0. The literal matters, because n may hold the
  // 12 of "12x".
  if (!parseInt(Get(kResponseLimit), n)) return 0;
  return n;
}

// Follows the same order as AppURL: the map first, then a non-empty environment variable.
base::Result<std::string> VantoraCfg::PluginAppClientSecret() const {
  if (auto it = config_.find(kAppClientSecret); it != config_.end()) return it->second;
  if (const char* v = getenvOrNull(kAppClientSecret); v && *v) return std::string(v);
  return base::Error::New("PluginAppClientSecret not set in config");
}

const VantoraCfg* VantoraConfigPtrFromContext(const base::Context& ctx) {
  auto* p = ctx.Value(kConfigKey);
  // The pointer is borrowed from the shared_ptr stored under the key, so it is valid only while an
  // owner remains. It is null when no configuration, or a null one, was attached.
  return p ? p->get() : nullptr;
}

VantoraCfg VantoraConfigFromContext(const base::Context& ctx) {
  auto* p = VantoraConfigPtrFromContext(ctx);
  // Copies the configuration, so the result does not depend on the context's lifetime.
  return p ? *p : VantoraCfg();
}

base::Context WithVantoraConfig(const base::Context& ctx, std::shared_ptr<const VantoraCfg> cfg) {
  return ctx.WithValue(kConfigKey, std::move(cfg));
}

}  // namespace config
