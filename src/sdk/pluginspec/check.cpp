#include "sdk/pluginspec/check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "json/parse.h"
#include "json/position.h"
#include "json/write.h"
#include "sdk/pluginspec/spec_json.h"

namespace pluginspec {

namespace {

constexpr std::string_view kParseFault = "error parsing the plugin spec. %s";
constexpr std::string_view kValidateFault = "error while validating the spec. %s";

bool plainName(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '$';
    if (!ok) return false;
  }
  return true;
}

std::string syntaxPlace(std::string_view bytes) {
  size_t offset = json::SyntaxErrorOffset(bytes).value_or(bytes.size());
  json::TextPosition pos = json::PositionOf(bytes, offset);
  return base::Sprintf("line %d, column %d", pos.line, pos.column);
}

std::string memberPlace(const std::string& path) {
  return path == "(root)" ? "at the top level" : "at " + path;
}

std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

std::string IndexSegment(size_t index) { return "[" + std::to_string(index) + "]"; }

std::string KeySegment(std::string_view key) {
  if (plainName(key)) return "." + std::string(key);
  auto quoted = json::Write(json::Value(std::string(key)));
  return "[" + (quoted.ok() ? *quoted : std::string("\"?\"")) + "]";
}

base::Result<Spec> LoadPlaced(std::string_view bytes, const EnvLookup& env, SpecFault* fault) {
  auto fail = [&](std::string where, base::Error err) -> base::Result<Spec> {
    if (fault) *fault = SpecFault{std::move(where), err.Message()};
    return err;
  };
  auto doc = json::Parse(bytes);
  if (!doc.ok()) return fail(syntaxPlace(bytes), base::Errorf(kParseFault, doc.error().Message()));
  LenientReader reader;
  Spec spec;
  reader.read(*doc, spec);
  if (reader.failed())
    return fail(memberPlace(reader.errorPath()), base::Errorf(kParseFault, reader.error().Message()));
  ApplyServerURLOverrides(spec, env);
  std::string where;
  base::Error first;
  VisitReferenceFaults(spec, [&](const std::string& path, base::Error err) {
    where = path;
    first = std::move(err);
    return false;
  });
  if (first) return fail(memberPlace(where), base::Errorf(kValidateFault, first.Message()));
  return spec;
}

std::vector<SpecFault> CheckAll(std::string_view bytes) {
  std::vector<SpecFault> out;
  auto doc = json::Parse(bytes);
  if (!doc.ok()) {
    out.push_back({syntaxPlace(bytes), base::Sprintf(kParseFault, doc.error().Message())});
    return out;
  }
  LenientReader reader(true);
  Spec spec;
  reader.read(*doc, spec);
  for (const auto& f : reader.faults()) out.push_back({memberPlace(f.path), base::Sprintf(kParseFault, f.error.Message())});
  // References are checked once every member has its type: a member that
  // could not be read would otherwise show up again as a missing id.
  if (!out.empty()) return out;
  VisitReferenceFaults(spec, [&](const std::string& path, base::Error err) {
    out.push_back({memberPlace(path), base::Sprintf(kValidateFault, err.Message())});
    return true;
  });
  return out;
}

base::Result<std::string> ReadSpecFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("cannot read spec file %s: %s", path, std::string(std::strerror(errno)));
  std::string data;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Errorf("cannot read spec file %s: %s", path, std::string(std::strerror(e)));
    }
    if (n == 0) break;
    // Reading stops at the limit, so an endless source (a device, a pipe)
    // cannot hold start-up.
    if (data.size() + static_cast<size_t>(n) > kMaxSpecFileBytes) {
      ::close(fd);
      return base::Errorf("spec file %s is larger than %d bytes", path, kMaxSpecFileBytes);
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string DescribeFault(const std::string& path, const SpecFault& fault) {
  std::string text = "spec file " + path + ": ";
  if (!fault.where.empty()) text += fault.where + ": ";
  return oneLine(text + fault.message);
}

base::Result<Spec> LoadFile(const std::string& path, const EnvLookup& env) {
  auto bytes = ReadSpecFile(path);
  if (!bytes.ok()) return base::Error::New(oneLine(bytes.error().Message()));
  SpecFault fault;
  auto spec = LoadPlaced(*bytes, env, &fault);
  if (!spec.ok()) return base::Error::New(DescribeFault(path, fault));
  return spec;
}

}  // namespace pluginspec
