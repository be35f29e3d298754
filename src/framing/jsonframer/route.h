// How the framer chooses between reading a large list of rows straight from
// the text and the general path through the compact document (json/
// document.h). Both give the same frames; tests and a fuzz target force
// each path through this seam to prove it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "data/frame.h"
#include "framing/jsonframer/framer.h"

namespace jsonframer::detail {

struct Route {
  // Texts of at least this size may be streamed; below it the general path
  // is as fast. SIZE_MAX: never stream.
  size_t streamThreshold = 64 * 1024;
  // When set: told whether the frames were streamed.
  bool* streamed = nullptr;
};

// ToFrames along the given route.
base::Result<data::Frames> ToFramesRouted(std::string_view json, const FramerOptions& options, const Route& route,
                                          data::Frames* built = nullptr);

// How many answers this process has framed by streaming, so that a test
// can show a whole client takes that path.
uint64_t StreamedFrames();

}  // namespace jsonframer::detail
