/*
 * Maps a status code to text, replacing an empty lookup result.
 */
#include "backend/status.h"

#include "experimental/status/status_text.h"

namespace backend {

std::string Status::String() const {
  const char* t = status::StatusText(code_);
  return *t ? t : "Internal Server Error";
}

}  // namespace backend
