// Newline-delimited JSON answers (one JSON value per line) turned into the
// JSON text of a list with one element per line, so that the JSON framer
// frames each line as a row.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace formats {

struct NdjsonOptions {
  // Applied to each line on its own (dot path, then JSONata); a line it
  // selects nothing in gives no row, a list it selects gives one row per
  // element. Empty: the line is the row.
  std::string rootSelector;
  // true: a line that is not JSON is skipped and counted; false: it fails
  // the answer, naming its line number.
  bool skipInvalidLines = false;
  // The call the framing serves (nullptr: none), for JSONata selectors.
  const base::Context* context = nullptr;
};

struct NdjsonText {
  std::string json;
  size_t skippedLines = 0;
};

base::Result<NdjsonText> NdjsonToJson(std::string_view text, const NdjsonOptions& options);

}  // namespace formats
