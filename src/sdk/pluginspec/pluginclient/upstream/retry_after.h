// The Retry-After header of a 429 or 503 answer: delta-seconds ("120") or
// an HTTP date in any of its three forms ("Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pluginclient::upstream {

// The delay the value asks for, measured from now (a date in the past asks
// for none); nullopt when the value is neither form.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

// Whether a status code's answer is one whose Retry-After is honoured.
inline bool IsRetryAfterStatus(int code) { return code == 429 || code == 503; }

// "retry after 120s": the note added to the error of such an answer.
std::string RetryAfterNote(std::chrono::seconds delay);

}  // namespace pluginclient::upstream
