// The host's user agent: "Vantora/<version> (<os>; <arch>)".
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace useragent {

class UserAgent {
 public:
  UserAgent() = default;
  UserAgent(std::string version, std::string arch, std::string os)
      : vantoraVersion_(std::move(version)), arch_(std::move(arch)), os_(std::move(os)) {}

  const std::string& VantoraVersion() const { return vantoraVersion_; }
  const std::string& Arch() const { return arch_; }
  const std::string& OS() const { return os_; }
  bool IsUnknown() const { return unknown_; }
  std::string String() const { return "Vantora/" + vantoraVersion_ + " (" + os_ + "; " + arch_ + ")"; }

  friend bool operator==(const UserAgent&, const UserAgent&) = default;

 private:
  std::string vantoraVersion_;
  std::string arch_;
  std::string os_;
  bool unknown_ = false;
};

// Fails with "invalid user agent format" unless the whole text matches.
base::Result<UserAgent> Parse(std::string_view text);

}  // namespace useragent
