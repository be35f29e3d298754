// Columns found by key, in the order keys are first seen. Rows of one
// document usually list their members in the same order, so each member
// position remembers the column it found last: the hash lookup runs only
// when a row's shape differs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace gframer {

// Derived provides prepareNew(C&), called once for every column made.
template <class Derived, class C>
class KeyedColumns {
 public:
  C& column(std::string_view key) {
    auto it = index_.find(std::string(key));
    if (it != index_.end()) return *cols_[it->second];
    index_.emplace(std::string(key), cols_.size());
    cols_.push_back(std::make_unique<C>(std::string(key)));
    static_cast<Derived*>(this)->prepareNew(*cols_.back());
    return *cols_.back();
  }
  // Column for the member at position pos of a row.
  C& columnAt(size_t pos, std::string_view key) {
    if (pos < posHint_.size()) {
      C& c = *cols_[posHint_[pos]];
      if (sameShortKey(c.name(), key)) return c;
    }
    C& c = column(key);
    size_t idx = index_.find(c.name())->second;
    if (pos >= posHint_.size()) posHint_.resize(pos + 1, idx);
    posHint_[pos] = idx;
    return c;
  }
  // The column of key, or nullptr when there is none yet.
  C* find(std::string_view key) {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : cols_[it->second].get();
  }
  // The column last seen at position pos, or nullptr.
  C* hinted(size_t pos) { return pos < posHint_.size() ? cols_[posHint_[pos]].get() : nullptr; }
  std::vector<std::unique_ptr<C>>& columns() { return cols_; }

 protected:
  std::vector<std::unique_ptr<C>> cols_;

 private:
  // Member keys are mostly a few bytes long, and this runs for every cell:
  // a short key is compared in place instead of through a library call.
  static bool sameShortKey(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.size() > 16) return a == b;
    for (size_t i = 0; i < a.size(); i++)
      if (a[i] != b[i]) return false;
    return true;
  }
  std::unordered_map<std::string, size_t> index_;
  std::vector<size_t> posHint_;
};

}  // namespace gframer
