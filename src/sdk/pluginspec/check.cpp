/*
 * Turns the bytes of a plugin spec into a Spec or into faults that carry both a place and a
 * message. Loading runs in stages, each relying on the one before: JSON syntax, member types, then
 * references between definitions. LoadPlaced stops at the first fault, while CheckAll gathers the
 * faults of the first stage that has some. LaterFaults works on a Spec that has already been read
 * and reports what those stages let through. LoadFile puts a bounded file read in front of
 * LoadPlaced and folds the outcome into a one-line error.
 */
#include "sdk/pluginspec/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/duration.h"
#include "base/format.h"
#include "json/parse.h"
#include "json/position.h"
#include "json/write.h"
#include "sdk/pluginspec/spec_json.h"

namespace pluginspec {

namespace {

// Shared by LoadPlaced and CheckAll, so a fault reads the same whether it stops a load or appears
// in a list.
constexpr std::string_view kParseFault = "error parsing the plugin spec. %s";
constexpr std::string_view kValidateFault = "error while validating the spec. %s";

// Compares against explicit ASCII ranges, so any byte of a non-ASCII character makes the name not
// plain. An empty key is not plain either: KeySegment then writes [""] instead of a bare dot.
bool plainName(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '$';
    if (!ok) return false;
  }
  return true;
}

// Works from the same bytes that json::Parse rejected. When no error offset is found, the place is
// the end of the text.
std::string syntaxPlace(std::string_view bytes) {
  size_t offset = json::SyntaxErrorOffset(bytes).value_or(bytes.size());
  json::TextPosition pos = json::PositionOf(bytes, offset);
  return base::Sprintf("line %d, column %d", pos.line, pos.column);
}

// "(root)" is the path that stands for the document itself; any other path is shown as it is, so
// "$defs.queries.issues" becomes "at $defs.queries.issues".
std::string memberPlace(const std::string& path) {
  return path == "(root)" ? "at the top level" : "at " + path;
}

// Replaces each line break character with one space, so the length stays the same and "\r\n"
// becomes two spaces.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

std::string IndexSegment(size_t index) { return "[" + std::to_string(index) + "]"; }

std::string KeySegment(std::string_view key) {
  if (plainName(key)) return "." + std::string(key);
  // Writing the key as a JSON string escapes quotes and control characters inside it, which keeps
  // the brackets of the path unambiguous. If the key cannot be written, the segment becomes ["?"]
  // and the rest of the path is still usable.
  auto quoted = json::Write(json::Value(std::string(key)), json::WriteOptions{false, false, {}});
  return "[" + (quoted.ok() ? *quoted : std::string("\"?\"")) + "]";
}

base::Result<Spec> LoadPlaced(std::string_view bytes, const EnvLookup& env, SpecFault* fault) {
  // Every failure leaves through here, so the returned error and *fault always hold the same
  // message. fault may be null, and it is left untouched when the load succeeds.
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
  // The overrides from env go in before the reference walk, so the walk sees the spec as it will
  // be returned.
  ApplyServerURLOverrides(spec, env);
  std::string where;
  base::Error first;
  VisitReferenceFaults(spec, [&](const std::string& path, base::Error err) {
    where = path;
    // Returning false ends the walk, so where and first keep the first fault instead of being
    // overwritten by later ones.
    first = std::move(err);
    return false;
  });
  if (first) return fail(memberPlace(where), base::Errorf(kValidateFault, first.Message()));
  return spec;
}

// Takes no environment, so unlike LoadPlaced it checks the spec as written, without server URL
// overrides.
std::vector<SpecFault> CheckAll(std::string_view bytes) {
  std::vector<SpecFault> out;
  auto doc = json::Parse(bytes);
  if (!doc.ok()) {
    out.push_back({syntaxPlace(bytes), base::Sprintf(kParseFault, doc.error().Message())});
    return out;
  }
  // With true the reader is asked for its whole list through faults(), where LoadPlaced looks at a
  // single error.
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

// The interval tests form one chain, so an interval yields at most one fault; the mode is tested
// separately, giving two entries at most. The paths start with a dot because the caller appends
// them to the path of the live member.
std::vector<std::pair<std::string, std::string>> LiveFaults(const LiveDef& live) {
  std::vector<std::pair<std::string, std::string>> out;
  if (live.interval.empty()) {
    out.emplace_back(".interval", "a live query needs an interval, such as \"10s\"");
  } else if (auto d = base::ParseDuration(live.interval); !d.ok()) {
    // An interval of exactly one second passes, one of 500 milliseconds does not. The message
    // spells out 1s by hand, so it has to change along with kMinLiveInterval.
    out.emplace_back(".interval", d.error().Message());
  } else if (*d < kMinLiveInterval) {
    out.emplace_back(".interval", base::Sprintf("the live interval %s is shorter than 1s", live.interval));
  }
  // An empty mode is accepted; only a mode that is set and unknown is reported.
  if (!live.mode.empty() && live.mode != "append" && live.mode != "replace")
    out.emplace_back(".mode", base::Sprintf("unknown live mode %q (expected \"append\" or \"replace\")", live.mode));
  return out;
}

// The result is ordered by check and not by definition: the faults of one query can be spread over
// several of the loops below.
std::vector<SpecFault> LaterFaults(const Spec& spec) {
  std::vector<SpecFault> out;
  // Callers pass a bare member path; the "at " in front is added here.
  auto add = [&](std::string path, std::string message) { out.push_back({memberPlace(path), std::move(message)}); };
  const SpecDefinitions& d = spec.defs;
  for (const auto& id : spec.services) {
    const Service* service = d.services.get(id);
    // An id without a definition is passed over, since there is no service to look into.
    if (!service) continue;
    std::string at = "$defs.services" + KeySegment(id);
    for (size_t i = 0; i < service->healthChecks.size(); ++i) {
      const std::string& q = service->healthChecks[i];
      if (!d.queries.get(q))
        add(at + ".healthChecks" + IndexSegment(i),
            base::Sprintf("query definition not found for query %s in service %s", q, id));
    }
    // Option lists are checked through the services that use a query, because the message names
    // the service. A query listed by two services is reported twice, and one listed by none is not
    // looked at here.
    for (const auto& qid : service->queries) {
      const Query* q = d.queries.get(qid);
      if (!q) continue;
      for (size_t i = 0; i < q->params.size(); ++i) {
        const auto& fo = q->params[i].fetchOptions;
        if (fo && !d.queries.get(fo->query))
          add("$defs.queries" + KeySegment(qid) + ".params" + IndexSegment(i) + ".fetchOptions.query",
              base::Sprintf("fetch options query definition not found for query %s in service %s", fo->query, id));
      }
    }
  }
  auto refs = [&](const std::string& at, const List<VariableRef>& vars) {
    for (size_t i = 0; i < vars.size(); ++i)
      if (!d.variables.get(vars[i].ref))
        add(at + ".variables" + IndexSegment(i) + ".ref",
            base::Sprintf("definition not found for variable `%s`", vars[i].ref));
  };
  // Request shapes that send less than the spec says.
  for (const auto& [id, method] : d.authMethods)
    for (size_t i = 0; i < method.keys.size(); ++i) {
      const std::string& in = method.keys[i].in;
      if (!in.empty() && in != "header" && in != kAuthKeyInQuery)
        add("$defs.authMethods" + KeySegment(id) + ".keys" + IndexSegment(i) + ".in",
            base::Sprintf("api key %s goes in %q, which is neither \"header\" nor \"query\": it is sent as a header",
                          method.keys[i].key, in));
    }
  for (const auto& [id, q] : d.queries) {
    for (const auto& [name, header] : q.headers)
      if (!ValidHeaderName(name))
        add("$defs.queries" + KeySegment(id) + ".headers" + KeySegment(name), base::Sprintf("invalid header name %q", name));
    for (size_t i = 0; i < q.params.size(); ++i)
      if (q.params[i].in == kParamInHeader && !ValidHeaderName(q.params[i].key))
        add("$defs.queries" + KeySegment(id) + ".params" + IndexSegment(i) + ".key",
            base::Sprintf("invalid header name %q", q.params[i].key));
    const std::string method = CanonicalMethod(q.method);
    // Only the body check below depends on the method. Checks that apply to every query have to
    // stand above this line, or they would be skipped for methods with a body.
    if (method.empty() || MethodHasBody(method)) continue;
    for (size_t i = 0; i < q.params.size(); ++i)
      if (q.params[i].in == kParamInBody)
        add("$defs.queries" + KeySegment(id) + ".params" + IndexSegment(i) + ".in",
            base::Sprintf("parameter %s goes in the body, but a %s request has none: it is sent nowhere",
                          q.params[i].key, method));
  }
  for (const auto& [id, server] : d.servers) refs("$defs.servers" + KeySegment(id), server.variables);
  for (const auto& [id, method] : d.authMethods) refs("$defs.authMethods" + KeySegment(id), method.variables);
  for (const auto& [id, q] : d.queries) {
    std::string at = "$defs.queries" + KeySegment(id);
    // There is no table of executors to look in, so any name that is set is a fault. The framer
    // and the body composer are treated the same way.
    if (!q.executor.empty())
      add(at + ".executor",
          base::Sprintf("custom query executor definition not found for query %s, executor %s", id, q.executor));
    if (!q.parsingOptions.framer.empty())
      add(at + ".parsingOptions.framer", base::Sprintf("custom framer definition not found for query %s, framer %s",
                                                       id, q.parsingOptions.framer));
    const std::string& responseType = q.parsingOptions.responseType;
    if (!responseType.empty() && responseType != "json" && responseType != "csv" && responseType != "tsv" &&
        responseType != "ndjson" && responseType != "xml" && responseType != "auto")
      add(at + ".parsingOptions.responseType", base::Sprintf("unknown response type %q", responseType));
    const std::string& delimiter = q.parsingOptions.delimiter;
    // size() counts bytes, so a single non-ASCII character in UTF-8 is reported too. An empty
    // delimiter passes.
    if (delimiter.size() > 1 || delimiter == "\"" || delimiter == "\n" || delimiter == "\r")
      add(at + ".parsingOptions.delimiter",
          base::Sprintf("the delimiter %q is not one character other than a quote or a line break", delimiter));
    if (q.live) {
      for (const auto& fault : LiveFaults(*q.live)) add(at + ".live" + fault.first, fault.second);
    }
    if (!q.bodyComposer.empty())
      add(at + ".bodyComposer", base::Sprintf("custom body composer `%s` not defined", q.bodyComposer));
    // A nested member is a column of its own only when nested objects are
    // flattened; otherwise the override finds no column.
    const auto& overrides = q.parsingOptions.fieldOverrides;
    // The flatten test sits in the loop condition: with flattening on, the loop body never runs.
    for (size_t i = 0; i < overrides.size() && !q.parsingOptions.flatten.on(); ++i)
      if (overrides[i].name.find('.') != std::string::npos)
        add(at + ".parsingOptions.fieldOverrides" + IndexSegment(i) + ".name",
            base::Sprintf("field override %s names a nested member: set parsingOptions.flatten to make it a column",
                          overrides[i].name));
  }
  VisitPaginationWarnings(spec, [&](const std::string& path, base::Error err) {
    add(path, err.Message());
    return true;
  });
  return out;
}

// Once the file is open, each return closes fd first; a new early return has to do the same.
base::Result<std::string> ReadSpecFile(const std::string& path) {
  auto cannot = [&](const std::string& why) { return base::Errorf("cannot read spec file %s: %s", path, why); };
  auto notRegular = [&](const struct stat& st) {
    return cannot(S_ISDIR(st.st_mode) ? std::string(std::strerror(EISDIR)) : std::string("not a regular file"));
  };
  // Only a regular file is read: opening a FIFO waits for a writer, and a
  // device may never end. The path is looked at before it is opened (a
  // device is never opened), and the open file again, without blocking, in
  // case the path was replaced in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return cannot(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return notRegular(st);
  // O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
  // descriptor out of programs started later.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return cannot(std::strerror(errno));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return notRegular(st);
  }
  // A regular file's size is known up front: a huge one is refused unread.
  if (static_cast<uint64_t>(st.st_size) > kMaxSpecFileBytes) {
    ::close(fd);
    return base::Errorf("spec file %s is larger than %d bytes", path, kMaxSpecFileBytes);
  }
  std::string data;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal arrived before any data was read; the read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::Errorf("cannot read spec file %s: %s", path, std::string(std::strerror(e)));
    }
    // Zero means end of file. An empty file therefore gives an empty string, not an error.
    if (n == 0) break;
    // Reading stops at the limit, so a file that grows while it is read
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
  // Without a place the separator is dropped as well, so the line does not show two colons in a
  // row.
  if (!fault.where.empty()) text += fault.where + ": ";
  return oneLine(text + fault.message);
}

base::Result<Spec> LoadFile(const std::string& path, const EnvLookup& env) {
  auto bytes = ReadSpecFile(path);
  // This message already names the file, so it does not go through DescribeFault; it is only
  // flattened, as the path itself may contain a line break.
  if (!bytes.ok()) return base::Error::New(oneLine(bytes.error().Message()));
  SpecFault fault;
  auto spec = LoadPlaced(*bytes, env, &fault);
  if (!spec.ok()) return base::Error::New(DescribeFault(path, fault));
  return spec;
}

}  // namespace pluginspec
