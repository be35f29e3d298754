#include "backend/status.h"

#include "experimental/status/status_text.h"

namespace backend {

const char* StatusText(int code) { return status::StatusText(code); }

std::string Status::String() const {
  const char* t = StatusText(code_);
  return *t ? t : "Internal Server Error";
}

}  // namespace backend
