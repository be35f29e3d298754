// Builds a profile in the standard profile.proto form from raw stacks:
// locations, functions and mappings are deduplicated and symbolised, and
// the result can be gzip-compressed for serving.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "profiling/pprof/symbolizer.h"

namespace perftools::profiles {
class Profile;
}

namespace pprof {

struct ValueType {
  std::string type;
  std::string unit;
};

struct StringLabel {
  std::string key;
  std::string value;
};

class ProfileBuilder {
 public:
  ProfileBuilder(std::vector<ValueType> sampleTypes, ValueType periodType, int64_t period,
                 std::shared_ptr<Symbolizer> symbolizer = nullptr);
  ~ProfileBuilder();
  ProfileBuilder(ProfileBuilder&&) noexcept;
  ProfileBuilder& operator=(ProfileBuilder&&) noexcept;

  // stack: innermost frame first. Every frame except an exact first one
  // (a sampled program counter) is a return address and is symbolised at
  // the call instruction before it.
  void AddSample(const std::vector<uint64_t>& stack, const std::vector<int64_t>& values,
                 const std::vector<StringLabel>& labels = {}, bool firstIsExact = false);
  void SetTime(int64_t timeNanos, int64_t durationNanos);
  void AddComment(std::string_view comment);
  void SetDefaultSampleType(std::string_view type);

  const perftools::profiles::Profile& Proto() const { return *profile_; }
  std::string Serialize() const;
  // gzip at the fastest level.
  std::string Gzipped() const;

 private:
  int64_t str(std::string_view s);
  uint64_t location(uint64_t addr, bool exact);
  uint64_t mapping(const ObjectInfo* obj);

  std::unique_ptr<perftools::profiles::Profile> profile_;
  std::shared_ptr<Symbolizer> symbolizer_;
  std::map<std::string, int64_t, std::less<>> strings_;
  std::map<std::pair<uint64_t, bool>, uint64_t> locations_;
  std::map<std::string, uint64_t> functions_;
  std::map<const ObjectInfo*, uint64_t> mappings_;
};

// gzip (RFC 1952) of data at the given zlib level.
std::string Gzip(std::string_view data, int level = 1);
base::Result<std::string> Gunzip(std::string_view data);

// A process-wide symbolizer over the objects loaded now.
std::shared_ptr<Symbolizer> DefaultSymbolizer();

}  // namespace pprof
