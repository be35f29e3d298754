// Where the tests find the executables of the build tree.
#pragma once

#include <cstdlib>
#include <string>

namespace support {

// Path of a built executable, relative to the build tree (PLUMA_BINARY_DIR,
// set by CTest; the current directory without it).
inline std::string BuiltExecutable(const std::string& relativePath) {
  const char* dir = std::getenv("PLUMA_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + relativePath;
}

}  // namespace support
