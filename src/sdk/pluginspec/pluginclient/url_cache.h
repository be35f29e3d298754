// Request URLs as composed by the URL parser, by their inputs (the base URL
// with the path, and the encoded query). Composing one through the parser
// costs more than the rest of planning a query, and a data source sends the
// same few URLs again and again. Safe to use from many threads at once;
// bounded, and when full it starts over.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pluginclient {

class UrlCache {
 public:
  // An unambiguous key for a base-and-path text and a query text.
  static std::string Key(const std::string& baseAndPath, const std::string& query) {
    std::string k;
    KeyInto(k, baseAndPath, "", query);
    return k;
  }
  // The key of base + path and query written into k (replacing it), so a
  // caller can keep one buffer for its lookups.
  static void KeyInto(std::string& k, std::string_view base, std::string_view path, std::string_view query) {
    k.clear();
    k += std::to_string(base.size() + path.size());
    k += ':';
    k += base;
    k += path;
    k += query;
  }

  std::optional<std::string> Get(const std::string& key) const {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = urls_.find(key);
    if (it == urls_.end()) return std::nullopt;
    return it->second;
  }

  void Put(std::string key, std::string url) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (urls_.size() >= kMaxEntries) urls_.clear();
    urls_.emplace(std::move(key), std::move(url));
  }

 private:
  static constexpr size_t kMaxEntries = 256;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> urls_;
};

}  // namespace pluginclient
