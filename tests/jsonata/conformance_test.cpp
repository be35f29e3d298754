// Runs the public JSONata test suite (read from outside the repository):
// every case's result, undefined result or error code must match, except
// the cases listed in skipped.txt. Set JSONATA_SUITE_DIR to point at the
// suite; JSONATA_FILTER=<group> limits the run,
// JSONATA_VERBOSE=1 also lists slow cases. CTest runs one group per test
// (JSONATA_GROUP); each failing case is a failure of its own, named by its
// id.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "json/document.h"
#include "json/parse.h"
#include "json/write.h"
#include "jsonata/jsonata.h"
#include "support/missing_peer.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so the failure shows up later, when
// json::Parse rejects the empty text.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// JSONATA_SUITE_DIR is taken as it stands; otherwise the suite is looked for in a shared directory
// beside the source tree, or beside the working directory when PLUMA_SOURCE_DIR is unset. Whether
// the path exists is checked by the Groups test.
fs::path suiteDir() {
  if (const char* d = std::getenv("JSONATA_SUITE_DIR")) return d;
  const char* src = std::getenv("PLUMA_SOURCE_DIR");
  return fs::path(src ? src : ".") / ".." / "shared" / "conformance" / "jsonata";
}

// The tolerance is relative to the larger magnitude: near 1000 a difference of 1e-10 still passes,
// while a nonzero number never equals 0. The exact test comes first because it also accepts equal
// infinities, whose difference is NaN.
bool sameNumber(double a, double b) {
  if (a == b) return true;
  return std::fabs(a - b) <= 1e-13 * std::max(std::fabs(a), std::fabs(b));
}

// Array elements must agree in order, object members by key in whatever order. Since the sizes are
// compared first, looking up the members of a in b is enough. Numbers at every depth go through
// sameNumber, which a plain == would not do.
bool equalJson(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::Number: return sameNumber(a.asNumber(), b.asNumber());
    case json::Kind::Array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!equalJson(*a.at(i), *b.at(i))) return false;
      return true;
    }
    case json::Kind::Object: {
      if (a.size() != b.size()) return false;
      for (const auto& m : a.asObject()) {
        const json::Value* o = b.find(m.first);
        if (!o || !equalJson(m.second, *o)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

// Only the outermost array may be reordered; arrays inside its elements still compare in order.
// Each element of b can be matched once, so duplicates count: [1,1,2] against [1,2,2] fails
// because the second 1 finds its only partner used.
bool equalUnordered(const json::Value& a, const json::Value& b) {
  if (!a.isArray() || !b.isArray() || a.size() != b.size()) return equalJson(a, b);
  std::vector<bool> used(b.size(), false);
  for (const auto& x : a.asArray()) {
    bool found = false;
    for (size_t i = 0; i < b.size(); ++i) {
      if (!used[i] && equalJson(x, *b.at(i))) {
        used[i] = found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

std::string show(const json::Value& v) {
  auto w = json::Write(v, json::WriteOptions{false, false, {}});
  return w.ok() ? *w : "<unwritable>";
}

// pass starts out false, so a return that fills in only the detail reports a failure.
struct Outcome {
  bool pass = false;
  std::string detail;
};

std::string codeOf(const base::Error& e) {
  const jsonata::Error* je = jsonata::AsError(e);
  return je ? je->code : "?";
}

// How the evaluation over the input as a parsed document differs from
// `want` (the evaluation over the value), or "".
std::string documentRouteDiffers(const jsonata::Expression& expr, const json::Value& input,
                                 const json::Object& bindings, const jsonata::Options& opts,
                                 const base::Result<std::optional<json::Value>>& want) {
  // The parsed document borrows unescaped strings from the text it was parsed from, so text must
  // stay alive as long as doc is read.
  auto text = json::Write(input);
  std::unique_ptr<json::Document> doc;
  // An unwritable input is turned into an error result, so one ok() test covers both failures to
  // write and failures to parse. Either way the document is then built directly from the value.
  if (auto parsed = text.ok() ? json::Document::Parse(*text) : base::Error::New("unwritable"); parsed.ok())
    doc = std::move(*parsed);
  else
    doc = json::Document::FromValue(input);
  std::unique_ptr<json::Document> composed;
  auto got = expr.EvaluateDocument(*doc, &composed, opts, &bindings);
  // The outcomes are compared in stages: success or failure, then error code, then value or
  // undefined, and last the value itself. Later stages may dereference the results only because
  // the earlier ones have returned.
  if (got.ok() != want.ok()) return got.ok() ? "no error" : "error " + got.error().Message();
  if (!got.ok()) return codeOf(got.error()) == codeOf(want.error()) ? "" : "error " + got.error().Message();
  if (got->has_value() != want->has_value()) return got->has_value() ? "a value" : "undefined";
  if (!got->has_value()) return "";
  // The written texts must be identical; the tolerance of sameNumber does not apply between the
  // two routes.
  std::string a = show((**got).toValue()), b = show(**want);
  return a == b ? "" : "got " + a + ", want " + b;
}

// Builds the expression, input, bindings and limits from the case, evaluates, and then judges the
// outcome. An expected error code is looked at first, then undefinedResult, then result.
Outcome runCase(const json::Value& tc, const fs::path& dir, const fs::path& datasets) {
  Outcome out;
  std::string expr;
  if (const json::Value* e = tc.find("expr")) expr = e->asString();
  else if (const json::Value* f = tc.find("expr-file")) expr = readFile(dir / f->asString());
  json::Value input;
  // Keeps a case without input apart from one whose data is JSON null: the first evaluates with a
  // null pointer, the second with a pointer to a null value.
  bool hasInput = false;
  if (const json::Value* d = tc.find("data")) {
    input = *d;
    hasInput = true;
  } else if (const json::Value* ds = tc.find("dataset"); ds && ds->isString()) {
    auto parsed = json::Parse(readFile(datasets / (ds->asString() + ".json")));
    if (!parsed.ok()) {
      out.detail = "dataset unreadable";
      return out;
    }
    input = *parsed;
    hasInput = true;
  }
  json::Object bindings;
  if (const json::Value* b = tc.find("bindings"); b && b->isObject()) bindings = b->asObject();
  jsonata::Options opts;
  if (const json::Value* t = tc.find("timelimit"); t && t->isNumber())
    opts.timeLimit = std::chrono::milliseconds(static_cast<long>(t->asNumber()));
  if (const json::Value* d = tc.find("depth"); d && d->isNumber()) opts.maxDepth = static_cast<size_t>(d->asNumber());

  std::string wantCode;
  if (const json::Value* c = tc.find("code")) wantCode = c->asString();
  // A code inside an error object takes precedence over one at the top level of the case.
  if (const json::Value* e = tc.find("error"); e && e->isObject() && e->find("code")) wantCode = e->find("code")->asString();

  auto compiled = jsonata::Expression::Compile(expr);
  // A compile error becomes the result, so expected syntax error codes are checked by the same
  // branch as evaluation errors.
  base::Result<std::optional<json::Value>> result = compiled.ok()
      ? compiled->Evaluate(hasInput ? &input : nullptr, &bindings, opts)
      : base::Result<std::optional<json::Value>>(compiled.error());
  // The same case over the input as a parsed document must give the same
  // outcome.
  if (hasInput && compiled.ok()) {
    // This runs before the expectations are looked at, so a disagreement between the two routes
    // fails the case even if the value route gave the expected answer.
    if (std::string diff = documentRouteDiffers(*compiled, input, bindings, opts, result); !diff.empty()) {
      out.detail = "over a document: " + diff;
      return out;
    }
  }
  if (!result.ok()) {
    const jsonata::Error* je = jsonata::AsError(result.error());
    std::string got = je ? je->code : "?";
    // An error passes only if the case names a code and it is the same one; an error in a case
    // that expects a value fails.
    out.pass = !wantCode.empty() && got == wantCode;
    out.detail = "error " + got + ": " + result.error().Message() + (wantCode.empty() ? "" : " (want " + wantCode + ")");
    return out;
  }
  if (!wantCode.empty()) {
    out.detail = "want error " + wantCode + ", got " + (result->has_value() ? show(**result) : "undefined");
    return out;
  }
  if (const json::Value* u = tc.find("undefinedResult"); u && u->isBool() && u->asBool()) {
    out.pass = !result->has_value();
    if (!out.pass) out.detail = "want undefined, got " + show(**result);
    return out;
  }
  // A case that names neither an error code nor a result expects undefined, just as if
  // undefinedResult were set.
  const json::Value* want = tc.find("result");
  if (!want) {
    out.pass = !result->has_value();
    if (!out.pass) out.detail = "want undefined, got " + show(**result);
    return out;
  }
  if (!result->has_value()) {
    out.detail = "want " + show(*want) + ", got undefined";
    return out;
  }
  const json::Value* unordered = tc.find("unordered");
  bool ok = unordered && unordered->isBool() && unordered->asBool() ? equalUnordered(**result, *want)
                                                                     : equalJson(**result, *want);
  out.pass = ok;
  if (!ok) out.detail = "want " + show(*want) + ", got " + show(**result);
  return out;
}

// Each line is a case id, optionally followed by a space and a reason. Blank lines and lines
// starting with # are ignored, and if the file cannot be opened nothing is skipped.
std::map<std::string, std::string> loadSkips() {
  std::map<std::string, std::string> skips;
  const char* src = std::getenv("PLUMA_SOURCE_DIR");
  std::ifstream in(fs::path(src ? src : ".") / "tests" / "jsonata" / "skipped.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.find(' ');
    skips[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
  }
  return skips;
}

// Runs every case of one group; each failing case is its own failure,
// named by its id (group/case[index]).
void runGroup(const fs::path& root, const fs::path& g) {
  bool verbose = std::getenv("JSONATA_VERBOSE") != nullptr;
  // Read once, when the first group runs, and shared by the groups after it.
  static const std::map<std::string, std::string> skips = loadSkips();
  std::string group = g.filename().string();
  std::vector<fs::path> files;
  for (const auto& f : fs::directory_iterator(g))
    if (f.path().extension() == ".json") files.push_back(f.path());
  // Directory iteration has no guaranteed order; sorting keeps the output the same from run to
  // run.
  std::sort(files.begin(), files.end());
  int total = 0, passed = 0, skipped = 0;
  for (const auto& f : files) {
    auto parsed = json::Parse(readFile(f));
    // A fatal assertion leaves runGroup at once, so the remaining files of the group do not run
    // and its summary line is not printed.
    ASSERT_TRUE(parsed.ok()) << f;
    std::vector<json::Value> cases;
    if (parsed->isArray()) cases = parsed->asArray();
    else cases.push_back(*parsed);
    for (size_t i = 0; i < cases.size(); ++i) {
      // The index is added only when the file holds several cases. The ids in skipped.txt must
      // have the same form, so a one-element array goes without [0].
      std::string id = group + "/" + f.stem().string() + (cases.size() > 1 ? "[" + std::to_string(i) + "]" : "");
      if (skips.count(id)) {
        ++skipped;
        continue;
      }
      ++total;
      auto t0 = std::chrono::steady_clock::now();
      Outcome o = runCase(cases[i], g, root / "datasets");
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      if (verbose && ms > 200) std::printf("SLOW %s %lld ms\n", id.c_str(), static_cast<long long>(ms));
      if (o.pass) {
        ++passed;
        continue;
      }
      const json::Value* e = cases[i].find("expr");
      ADD_FAILURE() << "case " << id << ": " << (e && e->isString() ? e->asString() : "<file>") << "\n    " << o.detail;
    }
  }
  std::printf("%-36s %4d / %4d passed, %d skipped\n", group.c_str(), passed, total, skipped);
}

// Every group of the suite, or only JSONATA_GROUP (one CTest test per
// group sets it) and groups whose name contains JSONATA_FILTER.
TEST(JsonataConformance, Groups) {
  fs::path root = suiteDir();
  // Checked before the loop below, since directory_iterator throws on a directory that does not
  // exist.
  if (!fs::exists(root / "groups")) PLUMA_SKIP_WITHOUT_PEER() << "JSONata test suite not found at " << root << " (set JSONATA_SUITE_DIR)";
  const char* only = std::getenv("JSONATA_GROUP");
  const char* filter = std::getenv("JSONATA_FILTER");
  std::vector<fs::path> groups;
  for (const auto& g : fs::directory_iterator(root / "groups"))
    if (g.is_directory()) groups.push_back(g.path());
  std::sort(groups.begin(), groups.end());
  bool ran = false;
  for (const auto& g : groups) {
    std::string group = g.filename().string();
    // JSONATA_GROUP must equal the whole name, while JSONATA_FILTER may match a part of it; with
    // both set, a group has to satisfy both.
    if (only && group != only) continue;
    if (filter && group.find(filter) == std::string::npos) continue;
    ran = true;
    SCOPED_TRACE("group " + group);
    runGroup(root, g);
  }
  // Without this check a misspelt JSONATA_GROUP would pass without running a case. A filter that
  // matches no group is not an error.
  if (only) {
    EXPECT_TRUE(ran) << "no group " << only << " in " << root;
  }
}

}  // namespace
