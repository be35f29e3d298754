/*
 * Keeps issued queries by key under a size limit and an idle time limit; order_ lists the keys
 * from most to least recently used, and each entry points at its place in that list.
 */
#include "sdk/pluginspec/pluginclient/live/registry.h"

namespace pluginclient::live {

void Registry::touch(Entry& e) {
  e.used = Clock::now();
  // Splice moves the node without invalidating e.order. Callers hold mu_.
  order_.splice(order_.begin(), order_, e.order);
}

void Registry::Issue(const std::string& key, LiveQuery query) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second.query = std::move(query);
    touch(it->second);
    return;
  }
  while (!order_.empty() && entries_.size() >= maxKeys_) {
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(key);
  entries_.emplace(key, Entry{std::move(query), Clock::now(), order_.begin()});
}

std::optional<LiveQuery> Registry::Find(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // The limit runs from the last use, since a successful Find renews it.
  if (Clock::now() - it->second.used > ttl_) {
    order_.erase(it->second.order);
    entries_.erase(it);
    return std::nullopt;
  }
  touch(it->second);
  return it->second.query;
}

size_t Registry::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace pluginclient::live
