// Helpers for the spec tests: decode a spec from JSON text.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "json/parse.h"
#include "sdk/pluginspec/spec_json.h"

namespace pluginspec::testing {

inline Spec DecodeText(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc.ok()) ADD_FAILURE() << "bad test JSON: " << doc.error().Message();
  if (!doc.ok()) return {};
  auto spec = DecodeSpec(*doc);
  if (!spec.ok()) ADD_FAILURE() << "decode failed: " << spec.error().Message();
  return spec.ok() ? *spec : Spec{};
}

}  // namespace pluginspec::testing
