/*
 * Reads a whole file in binary mode through a string stream, falling back to ENOENT or EIO when
 * errno holds no cause.
 */
#include "base/file.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/format.h"

namespace base {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, ErrnoText(errno ? errno : ENOENT));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Errorf("read %s: %s", path, ErrnoText(errno ? errno : EIO));
  return ss.str();
}

}  // namespace base
