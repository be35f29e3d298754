// SeriesMap: the series of one labelled family, keyed by label values.
//
// Hot path: looking up an existing series takes no lock and writes no shared
// memory (an open-addressing table of atomic node pointers, read with acquire
// loads). Creating a series takes the map's mutex; a table that grows is
// copied and the old one kept, so concurrent readers and gatherers never see
// freed memory. Series are never removed: a reference handed out stays valid
// for the life of the map.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace metrics::internal {

// Hash of a label value list: the standard library's string hash (eight
// bytes per step) per value, mixed in order so ("ab","c") and ("a","bc")
// differ.
inline uint64_t HashLabelValues(std::span<const std::string_view> values) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ values.size();
  for (std::string_view v : values) {
    h ^= std::hash<std::string_view>{}(v) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  }
  return h;
}

template <class S>
class SeriesMap {
 public:
  struct Node {
    uint64_t hash;
    std::vector<std::string> values;
    std::unique_ptr<S> series;
  };

  SeriesMap() { publish(std::make_unique<Table>(kInitialCapacity)); }
  SeriesMap(const SeriesMap&) = delete;
  SeriesMap& operator=(const SeriesMap&) = delete;

  // The series for these label values, or nullptr. Lock-free.
  S* Find(uint64_t hash, std::span<const std::string_view> values) const {
    const Node* n = findIn(*table_.load(std::memory_order_acquire), hash, values);
    return n ? n->series.get() : nullptr;
  }

  // The series for these label values, created with make() when absent.
  template <class Make>
  S& GetOrCreate(std::span<const std::string_view> values, Make&& make) {
    uint64_t hash = HashLabelValues(values);
    if (S* s = Find(hash, values)) return *s;
    std::lock_guard lock(mu_);
    Table* t = table_.load(std::memory_order_relaxed);
    if (const Node* n = findIn(*t, hash, values)) return *n->series;
    auto node = std::make_unique<Node>(Node{hash, {values.begin(), values.end()}, make()});
    if ((count_ + 1) * 2 > t->capacity) t = grow(*t);
    insertInto(*t, node.get());
    ++count_;
    nodes_.push_back(std::move(node));
    return *nodes_.back()->series;
  }

  // Calls f(const Node&) for every series present when the call started
  // (series created meanwhile may or may not be visited). Lock-free.
  template <class F>
  void ForEach(F&& f) const {
    const Table* t = table_.load(std::memory_order_acquire);
    for (size_t i = 0; i < t->capacity; ++i)
      if (const Node* n = t->slots[i].load(std::memory_order_acquire)) f(*n);
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  static constexpr size_t kInitialCapacity = 8;  // a power of two

  struct Table {
    explicit Table(size_t cap) : capacity(cap), slots(new std::atomic<Node*>[cap]) {
      for (size_t i = 0; i < cap; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
    }
    size_t capacity;
    std::unique_ptr<std::atomic<Node*>[]> slots;
  };

  static bool sameValues(const Node& n, std::span<const std::string_view> values) {
    if (n.values.size() != values.size()) return false;
    for (size_t i = 0; i < values.size(); ++i)
      if (n.values[i] != values[i]) return false;
    return true;
  }

  static const Node* findIn(const Table& t, uint64_t hash, std::span<const std::string_view> values) {
    size_t mask = t.capacity - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Node* n = t.slots[i].load(std::memory_order_acquire);
      if (n == nullptr) return nullptr;
      if (n->hash == hash && sameValues(*n, values)) return n;
    }
  }

  static void insertInto(Table& t, Node* node) {
    size_t mask = t.capacity - 1;
    size_t i = node->hash & mask;
    while (t.slots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & mask;
    t.slots[i].store(node, std::memory_order_release);
  }

  // Caller holds mu_.
  Table* grow(const Table& old) {
    auto bigger = std::make_unique<Table>(old.capacity * 2);
    for (size_t i = 0; i < old.capacity; ++i)
      if (Node* n = old.slots[i].load(std::memory_order_relaxed)) insertInto(*bigger, n);
    return publish(std::move(bigger));
  }

  Table* publish(std::unique_ptr<Table> t) {
    Table* raw = t.get();
    tables_.push_back(std::move(t));
    table_.store(raw, std::memory_order_release);
    return raw;
  }

  std::atomic<Table*> table_{nullptr};
  mutable std::mutex mu_;                       // guards everything below
  std::vector<std::unique_ptr<Table>> tables_;  // every table published; old ones stay readable
  std::vector<std::unique_ptr<Node>> nodes_;
  size_t count_ = 0;
};

}  // namespace metrics::internal
