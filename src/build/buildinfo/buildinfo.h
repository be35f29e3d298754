// Build information embedded in the executable at build time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/result.h"

namespace buildinfo {

struct Info {
  int64_t Time = 0;      // "time": milliseconds since the Unix epoch
  std::string PluginID;  // "pluginID"
  std::string Version;   // "version"

  // The JSON text (empty members omitted).
  std::string ToJSON() const;
  // Adds the build-tool link settings and the JSON text to flags.
  void AppendFlags(std::map<std::string, std::string>& flags) const;
};

// Something that can produce the build information.
class Getter {
 public:
  virtual ~Getter() = default;
  virtual base::Result<Info> GetInfo() const = 0;
};

class GetterFunc : public Getter {
 public:
  explicit GetterFunc(std::function<base::Result<Info>()> f) : f_(std::move(f)) {}
  base::Result<Info> GetInfo() const override { return f_(); }

 private:
  std::function<base::Result<Info>()> f_;
};

// Parses an embedded JSON text; empty text is "build info was not set when
// this was compiled".
base::Result<Info> ParseInfo(std::string_view embeddedJSON);

// The system's getter over this executable's embedded text.
const Getter& DefaultGetter();
base::Result<Info> GetBuildInfo();

}  // namespace buildinfo
