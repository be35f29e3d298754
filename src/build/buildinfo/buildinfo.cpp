/*
 * Turns build details into JSON and link flags, and reads them back from the text embedded in the
 * executable. GetBuildInfo goes through DefaultGetter to ParseInfo; only the getter is static, so
 * the text is parsed again on each call.
 */
#include "build/buildinfo/buildinfo.h"

#include <cmath>

#include "json/lenient.h"
#include "json/parse.h"
#include "json/write.h"

namespace buildinfo {

// Defined in the generated embedded_info.cpp of the build.
extern const char* const kEmbeddedBuildInfo;

std::string Info::ToJSON() const {
  json::Writer w;
  w.BeginObject();
  if (Time != 0) w.Key("time").Int(Time);
  if (!PluginID.empty()) w.Key("pluginID").String(PluginID);
  if (!Version.empty()) w.Key("version").String(Version);
  w.EndObject();
  return w.take();
}

// An empty PluginID or Version leaves an entry already in flags untouched, while the JSON entry is
// always overwritten, with {} when no member is set.
void Info::AppendFlags(std::map<std::string, std::string>& flags) const {
  if (!PluginID.empty()) flags["main.pluginID"] = PluginID;
  if (!Version.empty()) flags["main.version"] = Version;
  flags["main.buildInfoJSON"] = ToJSON();
}

base::Result<Info> ParseInfo(std::string_view text) {
  if (text.empty()) return base::Error::New("build info was not set when this was compiled");
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->isObject()) return base::Error::New("build info is not a JSON object");
  json::Lenient rec(*parsed);
  Info info;
  // Rounds to the nearest integer, halves away from zero: 12.5 becomes 13.
  info.Time = static_cast<int64_t>(std::llround(rec.getNumber("time")));
  info.PluginID = rec.getString("pluginID");
  info.Version = rec.getString("version");
  return info;
}

const Getter& DefaultGetter() {
  static const GetterFunc getter([] { return ParseInfo(kEmbeddedBuildInfo); });
  return getter;
}

base::Result<Info> GetBuildInfo() { return DefaultGetter().GetInfo(); }

}  // namespace buildinfo
