// Reason phrases of HTTP status codes.
#pragma once

namespace status {

// The standard reason phrase of an HTTP status code, or "" when there is none.
const char* StatusText(int code);

}  // namespace status
