// An upstream answer as it is kept in the shared state: status, protocol,
// final URL, header fields in order and body, with the wall-clock time it
// was received, in a length-prefixed binary form. Decoding refuses
// anything that is not exactly such a record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/httpclient/httpclient.h"

namespace pluginclient::upstream {

struct StoredAnswer {
  httpclient::Response response;
  int64_t storedAtMs = 0;  // milliseconds since the Unix epoch
};

std::string EncodeAnswer(const httpclient::Response& r, int64_t storedAtMs);
std::optional<StoredAnswer> DecodeAnswer(std::string_view bytes);

}  // namespace pluginclient::upstream
