// Lenient reading of JSON records: unknown members are ignored, member names
// match without regard to ASCII letter case (an exact match wins), a missing
// or null member leaves the field as it is. A member of the wrong JSON type
// is an error naming the member's path; reading stops at the first one.
//
// Records are read into existing values, so a member that appears twice
// (say "name" and "NAME") is read twice, the later one winning.
//
// A reader made to collect every fault keeps reading past a bad member
// (leaving that field as it is) and lists each fault with its path.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/value.h"
#include "sdk/pluginspec/spec.h"

namespace pluginspec {

class LenientReader {
 public:
  struct Member {
    std::string_view name;
    std::function<void(const json::Value&)> read;
  };
  // The member `name`, read into out with read(v, out).
  template <class T>
  Member field(std::string_view name, T& out) {
    return Member{name, [this, &out](const json::Value& v) { read(v, out); }};
  }
  // One fault: the member's path ("$defs.queries.q.params[2].name",
  // "(root)" for the document itself) and the message.
  struct Fault {
    std::string path;
    base::Error error;
  };

  LenientReader() = default;
  explicit LenientReader(bool collectAll) : collectAll_(collectAll) {}

  // The first error met, nil when everything read.
  const base::Error& error() const { return err_; }
  bool failed() const { return static_cast<bool>(err_); }
  // The path of the first error's member.
  const std::string& errorPath() const { return errPath_; }
  // Every fault, in document order (only the first unless collecting).
  const std::vector<Fault>& faults() const { return faults_; }

  // Reads an object's members into the matching handlers. `type` names the
  // record in error messages.
  void record(const json::Value& v, std::string_view type, std::initializer_list<Member> members);

  void read(const json::Value& v, std::string& out);
  void read(const json::Value& v, bool& out);
  void read(const json::Value& v, int64_t& out);
  void read(const json::Value& v, double& out);
  // true, false or a number of levels (a whole number, 0 or more).
  void read(const json::Value& v, FlattenOption& out);
  // Any JSON value, kept as it is (null included).
  void read(const json::Value& v, json::Value& out) { out = v; }

  template <class T>
  void read(const json::Value& v, std::vector<T>& out) {
    if (v.isNull()) {
      out.clear();
      return;
    }
    if (!v.isArray()) return typeError(v, "list");
    out.clear();
    readItems(v, out);
  }
  template <class T>
  void read(const json::Value& v, List<T>& out) {
    if (v.isNull()) {
      out = List<T>();
      return;
    }
    if (!v.isArray()) return typeError(v, "list");
    out = List<T>::Empty();
    readItems(v, out);
  }
  template <class T>
  void read(const json::Value& v, Map<T>& out) {
    if (v.isNull()) {
      out = Map<T>();
      return;
    }
    if (!v.isObject()) return typeError(v, "map");
    out.markGiven();
    readEntries(v, out);
  }
  template <class T>
  void read(const json::Value& v, std::map<std::string, T, std::less<>>& out) {
    if (v.isNull()) {
      out.clear();
      return;
    }
    if (!v.isObject()) return typeError(v, "map");
    readEntries(v, out);
  }
  template <class T>
  void read(const json::Value& v, std::optional<T>& out) {
    if (v.isNull()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    read(v, *out);
  }
  // Records: found by argument-dependent lookup as readRecord(reader, v, out).
  template <class T, class = decltype(readRecord(std::declval<LenientReader&>(),
                                                 std::declval<const json::Value&>(),
                                                 std::declval<T&>()))>
  void read(const json::Value& v, T& out) {
    readRecord(*this, v, out);
  }

  // Reads v into out under the path segment `segment`.
  template <class T>
  void readAt(std::string_view segment, const json::Value& v, T& out) {
    if (stopped()) return;
    path_.emplace_back(segment);
    read(v, out);
    path_.pop_back();
  }

 private:
  template <class L>
  void readItems(const json::Value& v, L& out) {
    const auto& arr = v.asArray();
    out.reserve(arr.size());
    for (size_t i = 0; i < arr.size() && !stopped(); ++i) {
      out.emplace_back();
      readAt("[" + std::to_string(i) + "]", arr[i], out.back());
    }
  }
  template <class M>
  void readEntries(const json::Value& v, M& out) {
    for (const auto& [key, item] : v.asObject()) {
      if (stopped()) return;
      // A repeated key reads into the entry already there.
      readAt(key, item, out[key]);
    }
  }
  // Reading ends at the first fault unless every fault is collected.
  bool stopped() const { return failed() && !collectAll_; }
  void fault(base::Error err);
  void typeError(const json::Value& v, std::string_view want);
  std::string pathText() const;

  bool collectAll_ = false;
  base::Error err_;
  std::string errPath_;
  std::vector<Fault> faults_;
  std::vector<std::string> path_;
};

}  // namespace pluginspec
