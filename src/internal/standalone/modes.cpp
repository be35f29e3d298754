// Deciding between standalone server mode and client (dummy-locator) mode.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "backend/log/logger.h"
#include "base/format.h"
#include "base/strings.h"
#include "internal/standalone/standalone.h"

namespace standalone {

namespace fs = std::filesystem;

namespace {

// Reads a small file; nullopt-like: ok=false with err set for read errors
// other than "does not exist", missing=true when absent.
struct FileText {
  // Also set when the existence check itself fails, since exists then returns false.
  bool missing = false;
  base::Error err;
  std::string text;
};

// Trimming lets a file that ends in a newline yield a usable address or pid.
FileText readTrimmed(const std::string& path) {
  FileText out;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    out.missing = true;
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.err = base::Error::New("open " + path + ": permission denied");
    return out;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  out.text = std::string(base::TrimASCIISpace(ss.str()));
  return out;
}

// The first plugin.json below root, in lexical order, whose "id" is pluginID.
base::Result<std::string> findPluginDir(const fs::path& root, const std::string& pluginID) {
  std::error_code ec;
  std::vector<fs::path> entries;
  // The error_code overloads end the loop on a failure instead of throwing.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) {
    backend::log::PlainStderr(base::Sprintf("findPluginDir error: %s", ec.message()));
    return base::Error::New("walk failed");
  }
  // Depth-first in lexical order, as a directory walk visits entries.
  std::sort(entries.begin(), entries.end());
  // Directories and files are visited in one sorted sequence, so with the same id in both places
  // "datasource/plugin.json" is found before "plugin.json" beside it. A failure inside a
  // subdirectory only moves the search on to the next entry.
  for (const auto& p : entries) {
    if (fs::is_directory(p, ec)) {
      // is_directory follows links, so linked directories are skipped here to keep the recursion
      // out of cycles.
      if (fs::is_symlink(p, ec)) continue;
      auto found = findPluginDir(p, pluginID);
      if (found.ok()) return found;
    } else if (p.filename() == "plugin.json") {
      // A plugin.json that cannot be read or has no id is passed over like one with another id.
      // The result is the directory that holds the match, not the file's path.
      auto id = GetStringValueFromJSON(p.string(), "id");
      if (id.ok() && *id == pluginID) return root.string();
    }
  }
  return base::Error::New("not found");
}

// Binds to port 0 so the kernel picks a port, then reads the choice back with getsockname. The
// socket is closed before returning, so the port was free at that moment but is not reserved.
base::Result<std::string> freePortAddress() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("get free port: %w", base::Error::New(strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved before close, which may change errno.
    int err = errno;
    close(fd);
    return base::Errorf("get free port: %w", base::Error::New(strerror(err)));
  }
  close(fd);
  // The standalone server has no transport security: without an explicit
  // address it is reachable from this machine only.
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace

// Both modes build the name here, so server and client agree on it. "my-app" gives
// VT_PLUGIN_GRPC_ADDRESS_MY_APP; characters other than letters and "-" stay as they are.
std::string AddressEnvName(const std::string& pluginID) {
  std::string name = "VT_PLUGIN_GRPC_ADDRESS_";
  for (char c : pluginID) name += c == '-' ? '_' : static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return name;
}

// Fills out only when it returns true. False means either that the flag was not given or that
// setup failed, in which case the reason has been printed.
bool ServerModeEnabled(const std::string& pluginID, bool standaloneFlag, ServerSettings& out) {
  if (!standaloneFlag) return false;
  std::error_code ec;
  fs::path root = fs::current_path(ec);
  // Started in /src/app/pkg, the search begins at /src/app, or at /src/app/dist if that directory
  // exists.
  if (root.filename() == "pkg") root = root.parent_path();
  if (fs::is_directory(root / "dist", ec)) root /= "dist";
  auto dir = findPluginDir(root, pluginID);
  if (!dir.ok()) {
    backend::log::PlainStderr(
        base::Sprintf("Error: %s", base::Sprintf("plugin directory not found for plugin ID: %s", pluginID)));
    return false;
  }
  std::string address;
  // A variable that is set but empty is still taken, so no port is chosen; GracefulStandaloneServe
  // then refuses the empty address.
  if (const char* v = getenv(AddressEnvName(pluginID).c_str())) {
    address = v;
  } else {
    auto free = freePortAddress();
    if (!free.ok()) {
      backend::log::PlainStderr(base::Sprintf("Error: %s", free.error().Message()));
      return false;
    }
    address = *free;
  }
  out.address = address;
  out.dir = *dir;
  return true;
}

bool ClientModeEnabled(const std::string& pluginID, const std::string& exeDir, ClientSettings& out) {
  auto report = [](const base::Error& e) {
    backend::log::PlainStderr(base::Sprintf("Error: %s", e.Message()));
    return false;
  };
  std::string address;
  if (const char* v = getenv(AddressEnvName(pluginID).c_str())) {
    address = v;
  } else {
    FileText f = readTrimmed(exeDir + "/standalone.txt");
    if (f.err) return report(base::Errorf("read standalone file: %w", f.err));
    // Returns quietly because an absent address file just means client mode does not apply.
    if (f.missing || f.text.empty()) return false;  // "standalone.txt file not found" is not printed
    address = f.text;
  }
  if (address.empty()) return report(base::Error::New("address is empty"));
  FileText p = readTrimmed(exeDir + "/pid.txt");
  if (p.err) return report(base::Errorf("read pid file: %w", p.err));
  pid_t pid = 0;
  // A missing or empty pid file is accepted and leaves pid at 0, meaning no process was checked.
  if (!p.missing && !p.text.empty()) {
    char* end = nullptr;
    // strtol reports overflow only through errno and does not reset it on success, so it is
    // cleared first. Trailing text is caught by end: "12a" stops at "a" and is rejected.
    errno = 0;
    long v = strtol(p.text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0) {
      return report(base::Errorf("could not parse pid: %w", base::Error::New(base::Sprintf("invalid number %q", p.text))));
    }
    // 0 and negative numbers name process groups or every process, never a
    // server: probing them with signal 0 would succeed.
    if (v <= 0 || v > std::numeric_limits<pid_t>::max() || kill(static_cast<pid_t>(v), 0) != 0)
      return report(base::Error::New("standalone server is not running"));
    // The range check above makes this cast lossless. Reaching it also means signal 0 could be
    // sent; a process this user may not signal is treated as not running.
    pid = static_cast<pid_t>(v);
  }
  out.address = address;
  out.pid = pid;
  return true;
}

}  // namespace standalone
