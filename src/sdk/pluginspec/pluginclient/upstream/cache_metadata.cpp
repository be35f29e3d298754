/*
 * Writes the age of a cached answer into the metadata of its frames, creating the custom object
 * where it is null and keeping its other keys.
 */
#include "sdk/pluginspec/pluginclient/upstream/cache_metadata.h"

namespace pluginclient::upstream {

void MarkCachedFrames(data::Frames& frames, std::chrono::milliseconds age) {
  for (auto& f : frames) {
    if (!f || !f->Meta) continue;
    json::Value& custom = f->Meta->Custom;
    if (custom.isNull()) custom = json::Value::MakeObject();
    if (!custom.isObject()) continue;
    json::Object cache;
    // Divided as a double to keep fractions: 1500 ms becomes 1.5.
    cache.set("ageSeconds", static_cast<double>(age.count()) / 1000.0);
    custom.mutableObject().set("cache", json::Value(std::move(cache)));
  }
}

}  // namespace pluginclient::upstream
