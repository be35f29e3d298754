// The identity of an upstream request for coalescing and caching: method,
// final URL, every header field in order (credentials included, so answers
// never pass between credentials), body and response limit, written with
// length prefixes so that no two requests share a key. Keys stay in memory
// only; they are never logged.
#pragma once

#include <cstdint>
#include <string>

#include "backend/httpclient/httpclient.h"

namespace pluginclient::upstream {

std::string RequestKey(const httpclient::Request& req, int64_t maxBodyBytes);

}  // namespace pluginclient::upstream
