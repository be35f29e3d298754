// An HTTP-style status code of a data response.
#pragma once

#include <string>

namespace backend {

class Status {
 public:
  constexpr Status() = default;
  constexpr Status(int code) : code_(code) {}  // NOLINT: a status is its code
  constexpr operator int() const { return code_; }  // NOLINT
  constexpr bool IsValid() const { return code_ >= 100 && code_ <= 599; }
  // The standard reason phrase, or "Internal Server Error" when none.
  std::string String() const;

 private:
  int code_ = 0;
};

}  // namespace backend
