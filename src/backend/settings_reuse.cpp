#include "backend/settings_reuse.h"

#include <array>
#include <mutex>
#include <string>
#include <unordered_map>

namespace backend::convert {

namespace {

// Made objects by key, in shards so that concurrent calls rarely share a
// lock. A shard that grew past kKept entries (data sources or users come and
// go) starts again empty.
template <class T>
class recent {
 public:
  // key is the message's, which make() may empty: the entry is filed
  // under keyOf(made object).
  template <class Equal, class Make, class KeyOf>
  std::shared_ptr<const T> get(const std::string& key, Equal&& equal, Make&& make, KeyOf&& keyOf) {
    shard& s = shardOf(key);
    {
      std::lock_guard<std::mutex> lock(s.mu);
      auto it = s.byKey.find(key);
      if (it != s.byKey.end() && equal(*it->second)) return it->second;
    }
    std::shared_ptr<const T> made = std::make_shared<const T>(make());
    const std::string& madeKey = keyOf(*made);
    shard& into = shardOf(madeKey);
    std::lock_guard<std::mutex> lock(into.mu);
    if (into.byKey.size() >= kKept) into.byKey.clear();
    into.byKey.insert_or_assign(madeKey, made);
    return made;
  }

 private:
  static constexpr size_t kKept = 256;
  struct shard {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const T>> byKey;
  };
  shard& shardOf(const std::string& key) { return shards_[std::hash<std::string>{}(key) % shards_.size()]; }
  std::array<shard, 16> shards_;
};

template <class M>
bool sameMap(const M& m, const SecureJSONData& have) {
  if (m.size() != have.size()) return false;
  for (const auto& [k, v] : m) {
    auto it = have.find(k);
    if (it == have.end() || it->second != v) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const DataSourceInstanceSettings> ReuseDataSourceSettings(
    const pluginv2::DataSourceInstanceSettings& s, const std::string& pluginID,
    const std::function<DataSourceInstanceSettings()>& make) {
  static auto* made = new recent<DataSourceInstanceSettings>;  // used by calls until the very end
  return made->get(
      s.uid(),
      [&](const DataSourceInstanceSettings& d) {
        return d.ID == s.id() && d.UID == s.uid() && d.Type == pluginID && d.Name == s.name() && d.URL == s.url() &&
               d.User == s.user() && d.Database == s.database() && d.BasicAuthEnabled == s.basicauthenabled() &&
               d.BasicAuthUser == s.basicauthuser() && d.JSONData == s.jsondata() &&
               d.Updated == TimeFromEpochMS(s.lastupdatedms()) && d.APIVersion == s.apiversion() &&
               sameMap(s.decryptedsecurejsondata(), d.DecryptedSecureJSONData);
      },
      make, [](const DataSourceInstanceSettings& d) -> const std::string& { return d.UID; });
}

std::shared_ptr<const User> ReuseUser(const pluginv2::User& u, const std::function<User()>& make) {
  static auto* made = new recent<User>;  // used by calls until the very end
  return made->get(
      u.login(),
      [&](const User& have) {
        return have.Login == u.login() && have.Name == u.name() && have.Email == u.email() && have.Role == u.role();
      },
      make, [](const User& have) -> const std::string& { return have.Login; });
}

}  // namespace backend::convert
