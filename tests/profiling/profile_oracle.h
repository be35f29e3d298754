// Runs the independent profile reader (node) over a gzip-compressed profile
// and returns its JSON summary as a small tree for assertions.
#pragma once

#include <simdjson.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace proftest {

inline std::string sourceDir() {
  const char* d = std::getenv("PLUMA_SOURCE_DIR");
  return d ? d : ".";
}

// The JSON text of the summary, or empty when decoding failed.
inline std::string decodeWithNode(const std::string& gz) {
  char tmpl[] = "/tmp/pluma-profile-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return {};
  if (write(fd, gz.data(), gz.size()) != static_cast<ssize_t>(gz.size())) {
    close(fd);
    return {};
  }
  close(fd);
  std::string cmd = "node " + sourceDir() + "/tests/profiling/decode_pprof.js " + tmpl;
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) out.clear();
  }
  unlink(tmpl);
  return out;
}

// True when some sample has a frame whose name contains fn.
inline bool hasFrame(simdjson::dom::element summary, std::string_view fn) {
  for (auto sample : summary["samples"].get_array())
    for (auto frame : sample["frames"].get_array()) {
      std::string_view name;
      if (!frame.get(name) && name.find(fn) != std::string_view::npos) return true;
    }
  return false;
}

}  // namespace proftest
