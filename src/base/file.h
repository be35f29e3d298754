// Reading a whole file, with the error texts every caller quotes:
//
//   auto pem = base::ReadFile("/etc/pluma/ca.pem");
//   // on failure: "open /etc/pluma/ca.pem: no such file or directory"
#pragma once

#include <string>

#include "base/result.h"

namespace base {

// The bytes of the file at path; "open <path>: <errno text>" or
// "read <path>: <errno text>" when it cannot be read.
Result<std::string> ReadFile(const std::string& path);

}  // namespace base
