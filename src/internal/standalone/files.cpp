// The address and pid files next to plugin.json, and reading plugin.json.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "internal/standalone/standalone.h"
#include "json/parse.h"

namespace standalone {

namespace {

// Written under a temporary name and renamed into place, so a locator that
// finds the file never reads it empty or half written.
base::Error writeFile(const std::string& path, const std::string& content) {
  // The pid in the name keeps two processes from sharing a temporary file; being in the same
  // directory, it can be renamed without crossing file systems.
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::New("open " + path + ": " + base::ErrnoText(errno));
  ssize_t n = write(fd, content.data(), content.size());
  // Saved at once, since close and unlink may overwrite errno before the message is built.
  int err = errno;
  close(fd);
  // A short write counts as a failure too; the target file then keeps its earlier content.
  if (n != static_cast<ssize_t>(content.size())) {
    unlink(tmp.c_str());
    return base::Error::New("write " + path + ": " + base::ErrnoText(err));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    unlink(tmp.c_str());
    return base::Error::New("write " + path + ": " + base::ErrnoText(err));
  }
  return {};
}

// A file that is already gone counts as success, so cleanup can be repeated or run when nothing
// was written.
base::Error removeIfPresent(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return base::Error::New("remove " + path + ": " + base::ErrnoText(errno));
  return {};
}

}  // namespace

base::Error CreateStandaloneAddressFile(const std::string& address, const std::string& dir) {
  return writeFile(dir + "/standalone.txt", address);
}

base::Error CreateStandalonePIDFile(pid_t pid, const std::string& dir) {
  return writeFile(dir + "/pid.txt", std::to_string(pid));
}

base::Error CleanupStandaloneAddressFile(const std::string& dir) { return removeIfPresent(dir + "/standalone.txt"); }
base::Error CleanupStandalonePIDFile(const std::string& dir) { return removeIfPresent(dir + "/pid.txt"); }

// A missing key, a value that is not a string and an empty string all give the same "missing"
// error.
base::Result<std::string> GetStringValueFromJSON(const std::string& path, const std::string& key) {
  std::ifstream in(path, std::ios::binary);
  // The stream may fail without setting errno; ENOENT then stands in so the message still names a
  // cause.
  if (!in) return base::Error::New("open " + path + ": " + base::ErrnoText(errno ? errno : ENOENT));
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = json::Parse(ss.str());
  if (!doc.ok()) return doc.error();
  const json::Value* v = doc->find(key);
  if (!v || !v->isString() || v->asString().empty()) return base::Errorf("plugin.json is missing: %s", key);
  return v->asString();
}

// Tries dir's own plugin.json, then the one in datasource, whose path is relative to that
// subdirectory: "../bin/app" there becomes "bin/app", relative to dir. A nested path without the
// leading "../" is not used.
base::Result<std::string> GetExecutableFromPluginJSON(const std::string& dir) {
  auto exe = GetStringValueFromJSON(dir + "/plugin.json", "executable");
  if (exe.ok()) return exe;
  auto nested = GetStringValueFromJSON(dir + "/datasource/plugin.json", "executable");
  if (nested.ok()) {
    if (nested->rfind("../", 0) == 0) return nested->substr(3);
    return exe.error();  // the first error counts
  }
  return exe.error();
}

std::string ExecutableDir() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace standalone
