/*
 * Checks a spec file or prints the spec in force, writing to the two streams the caller passes and
 * returning an exit status. A check reads the file, reports faults and warnings on err, and only
 * when it passes walks the parsed spec to print a summary on out. The show path resolves the spec
 * through an environment lookup, masks URL passwords, and re-parses the marshalled text so that it
 * can be laid out with indentation. On both paths out stays empty unless the command succeeds, so
 * a caller can redirect it on its own.
 */
#include "spec_command.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "json/parse.h"
#include "json/write.h"
#include "pkg/spec_source.h"
#include "sdk/pluginspec/check.h"
#include "sdk/pluginspec/redacted.h"
#include "sdk/pluginspec/spec_json.h"
#include "sdk/pluginspec/strictcheck/strict_check.h"

namespace plumahost {

namespace {

namespace ps = pluginspec;

std::string joined(const std::vector<std::string>& items, const char* sep = ", ") {
  std::string out;
  for (const auto& s : items) {
    // The separator depends on text already written, not on position, so empty items at the front
    // leave no stray separator: {"", "a"} gives "a".
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// The leading space is part of the result, so callers append it directly and a nameless item
// leaves no gap.
std::string quotedName(const std::string& name) { return name.empty() ? "" : " \"" + name + "\""; }

std::string plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Builds one line from the traits that are set, filling in a string type when none is given: key
// limit, no type, in query and required gives "limit (string, in query, required)".
std::string paramText(const ps::QueryParam& p) {
  std::vector<std::string> traits;
  std::string type = p.type.empty() ? "string" : p.type;
  if (type == ps::kParamTypeArray && !p.itemType.empty()) type += " of " + p.itemType;
  traits.push_back(type);
  traits.push_back("in " + (p.in.empty() ? std::string("nowhere") : p.in));
  if (p.required) traits.push_back("required");
  if (!p.defaultValue.isNull()) {
    auto text = json::Write(p.defaultValue, json::WriteOptions{false, false, {}});
    // A default that cannot be written shows as "?" instead of failing the whole summary.
    traits.push_back("default " + (text.ok() ? *text : std::string("?")));
  }
  if (p.fetchOptions) traits.push_back("options from " + p.fetchOptions->query);
  return p.key + " (" + joined(traits) + ")";
}

// "errors: selector error, inside 2xx answers results.error"; empty
// without a handler.
std::string errorHandlerText(const std::optional<ps::ErrorHandler>& h) {
  if (!h) return "";
  std::vector<std::string> parts;
  // The text format takes precedence: the whole body is then the error, and a selector set beside
  // it is not shown.
  if (h->errorFormat == "text") parts.push_back("whole body");
  else if (!h->errorSelector.empty()) parts.push_back("selector " + h->errorSelector);
  if (!h->bodyErrorSelector.empty()) parts.push_back("inside 2xx answers " + h->bodyErrorSelector);
  // A handler with nothing to show also gives an empty text, so callers test the text and not the
  // handler.
  return parts.empty() ? "" : "errors: " + joined(parts);
}

// Takes a pointer because a service may list a query id without a definition; such an id is still
// printed, marked as not defined.
void printQuery(std::ostream& out, const std::string& id, const ps::Query* q) {
  if (!q) {
    out << "    " << id << " (not defined)\n";
    return;
  }
  std::string method = q->method.empty() ? "GET" : q->method;
  out << "    " << id << quotedName(q->name) << ": " << method << " " << q->path << "\n";
  for (const auto& p : q->params) out << "      param " << paramText(p) << "\n";
  if (!q->parsingOptions.rootSelector.empty()) out << "      root selector " << q->parsingOptions.rootSelector << "\n";
  const ps::FlattenOption& flatten = q->parsingOptions.flatten;
  // Flattening every level hides a level count. The test for a positive count also keeps a
  // negative number from wrapping in the cast to size_t.
  if (flatten.all) out << "      flatten every level\n";
  else if (flatten.levels > 0) out << "      flatten " << plural(static_cast<size_t>(flatten.levels), "level") << "\n";
  if (!q->parsingOptions.columns.empty())
    out << "      columns first: "
        << joined(std::vector<std::string>(q->parsingOptions.columns.begin(), q->parsingOptions.columns.end())) << "\n";
  if (q->pagination) {
    out << "      pagination " << q->pagination->strategy;
    if (!q->pagination->countSelector.empty()) out << ", count selector " << q->pagination->countSelector;
    out << "\n";
  }
  if (auto errors = errorHandlerText(q->errorHandler); !errors.empty()) out << "      " << errors << "\n";
}

// Needs a spec that came through the check without errors: the ids of services, servers and auth
// methods are looked up and dereferenced with no null test. Only query ids may lack a definition,
// which printQuery handles.
void printSummary(std::ostream& out, const std::string& path, const ps::Spec& spec, size_t warnings) {
  out << path << ": a sound spec" << quotedName(spec.name);
  if (!spec.version.empty()) out << " version " << spec.version;
  out << ", " << plural(spec.services.size(), "service") << ", " << plural(spec.defs.servers.size(), "server")
      << ", " << plural(spec.defs.authMethods.size(), "auth method") << ", "
      << plural(spec.defs.queries.size(), "query definition");
  if (warnings) out << ", with " << plural(warnings, "warning");
  out << "\n";
  for (const auto& id : spec.services) {
    const ps::Service& s = *spec.defs.services.get(id);
    out << "service " << id << quotedName(s.name) << (s.type.empty() ? "" : " (" + s.type + ")") << "\n";
    for (const auto& serverId : s.servers) {
      const ps::Server& server = *spec.defs.servers.get(serverId);
      std::vector<std::string> auth;
      for (const auto& a : server.authMethods) auth.push_back(a + " (" + spec.defs.authMethods.get(a)->type + ")");
      // The URL may carry a password, so it is masked before it reaches the output.
      out << "  server " << serverId << ": " << base::MaskURLPassword(server.url);
      if (!auth.empty()) out << "; auth " << joined(auth);
      out << "\n";
    }
    if (auto errors = errorHandlerText(s.errorHandler); !errors.empty()) out << "  " << errors << "\n";
    out << "  queries:\n";
    for (const auto& qid : s.queries) printQuery(out, qid, spec.defs.queries.get(qid));
    if (!s.healthChecks.empty()) out << "  health checks: " << joined(s.healthChecks) << "\n";
  }
  if (!spec.defs.variables.empty()) {
    std::vector<std::string> vars;
    for (const auto& [id, v] : spec.defs.variables)
      vars.push_back(v.defaultValue.empty() ? id : id + " (default \"" + v.defaultValue + "\")");
    out << "variables: " << joined(vars) << "\n";
  }
}

// Indented JSON, two spaces per level, members in the given order.
void writeIndented(std::string& out, const json::Value& v, int depth) {
  // Starts a line at the given depth: depth 2 puts four spaces after the line break.
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  if (v.isObject()) {
    const auto& obj = v.asObject();
    // Empty objects, like empty arrays below, stay on one line; without this case they would be
    // split over two.
    if (obj.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [k, item] : obj) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      json::AppendString(out, k, false);
      out += ": ";
      writeIndented(out, item, depth + 1);
    }
    // The closing bracket goes back to the depth of the value itself, one level less than its
    // members.
    newline(depth);
    out += '}';
  } else if (v.isArray()) {
    const auto& arr = v.asArray();
    if (arr.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (size_t i = 0; i < arr.size(); ++i) {
      if (i) out += ',';
      newline(depth + 1);
      writeIndented(out, arr[i], depth + 1);
    }
    newline(depth);
    out += ']';
  } else {
    // Scalars are written by the library. One that cannot be written becomes null, so the text
    // around it remains valid JSON.
    auto text = json::Write(v, json::WriteOptions{false, false, {}});
    out += text.ok() ? *text : "null";
  }
}

}  // namespace

// Reads, checks, reports and then decides. An unreadable file ends the run with status 1 before
// any check.
int RunSpecCheck(const std::string& path, bool strict, std::ostream& out, std::ostream& err) {
  auto bytes = ps::ReadSpecFile(path);
  if (!bytes.ok()) {
    err << bytes.error().Message() << "\n";
    return 1;
  }
  auto report = strictcheck::Check(*bytes, ps::ProcessEnv());
  for (const auto& f : report.errors) err << ps::DescribeFault(path, f) << "\n";
  // Warnings come before the verdict, so that the last line says it all.
  for (const auto& f : report.warnings) err << "warning: " << ps::DescribeFault(path, f) << "\n";
  const size_t warnings = report.warnings.size();
  // Warnings alone fail the check only with strict. Two errors and one warning end in "2 faults, 1
  // warning"; a single warning under strict ends in "1 warning (--strict)".
  if (!report.errors.empty() || !report.spec || (strict && warnings)) {
    err << path << ": ";
    if (!report.errors.empty()) err << plural(report.errors.size(), "fault");
    if (!report.errors.empty() && warnings) err << ", ";
    if (warnings) err << plural(warnings, "warning");
    if (report.errors.empty() && strict) err << " (--strict)";
    err << "\n";
    return 1;
  }
  // Pushes the warnings out before the summary starts, so they come first when both streams lead
  // to the same place.
  err.flush();
  printSummary(out, path, *report.spec, warnings);
  return 0;
}

int RunSpecShow(const std::string& specFile, std::ostream& out, std::ostream& err) {
  auto env = ps::ProcessEnv();
  ps::EnvLookup lookup = env;
  if (!specFile.empty()) {
    // Answers for the spec file variable with the --spec path and passes other names on to the
    // real environment. LoadSpecInForce thus follows one route for both sources, and the process
    // environment is not changed. Both captures are copies, so the lookup does not depend on the
    // caller's string.
    lookup = [env, specFile](const std::string& name) -> std::optional<std::string> {
      if (name == pkg::kSpecFileEnv) return specFile;
      return env(name);
    };
  }
  auto inForce = pkg::LoadSpecInForce(lookup);
  if (!inForce.ok()) {
    err << inForce.error().Message() << "\n";
    return 1;
  }
  // Masking happens before marshalling, so the printed text is built from the masked spec.
  auto text = ps::Marshal(ps::WithURLPasswordsMasked(*inForce->spec));
  // A marshalling error is carried into doc, which lets the single test below cover both steps.
  auto doc = text.ok() ? json::Parse(*text) : base::Result<json::Value>(text.error());
  if (!doc.ok()) {
    err << doc.error().Message() << "\n";
    return 1;
  }
  // The origin goes to err, so out holds nothing but the JSON document and can be piped.
  err << "spec in force: " << (inForce->file.empty() ? std::string("the embedded spec") : inForce->file) << "\n";
  std::string indented;
  writeIndented(indented, *doc, 0);
  out << indented << "\n";
  return 0;
}

std::string AbsoluteSpecPath(const std::string& path) {
  // The overload with an error code reports failure without throwing; the path is then returned as
  // given.
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

}  // namespace plumahost
