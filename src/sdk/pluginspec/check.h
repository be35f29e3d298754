// Spec faults with their place in the document: the plugin's start-up
// error for a spec file names where the fault is, and the spec tooling
// lists every fault at once (Load stops at the first).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "sdk/pluginspec/load.h"
#include "sdk/pluginspec/spec.h"

namespace pluginspec {

// Called for each reference fault with the member's path; returns false to
// stop the walk.
using FaultVisitor = std::function<bool(const std::string& path, base::Error err)>;

// The checks of Validate, in its order, without stopping unless visit asks
// to (Validate stops at the first): the references, then the paging of
// every query definition (VisitPaginationFaults).
void VisitReferenceFaults(const Spec& spec, const FaultVisitor& visit);

// Every query definition's pagination, in key order: a known strategy
// ("offset", "page", "cursor", "link_header") and the members it needs
// (pageParam; cursorSelector, cursorParam and a known cursorIn).
void VisitPaginationFaults(const Spec& spec, const FaultVisitor& visit);

// Paging that loads but fails or does nothing: a cursor for the JSON body
// of a request without one, a totalHeader the strategy does not read.
void VisitPaginationWarnings(const Spec& spec, const FaultVisitor& visit);

// Path segments: "[2]", and ".id" or ["odd id"] for an id that is not a
// plain name (letters, digits, "_", "-", "$").
std::string IndexSegment(size_t index);
std::string KeySegment(std::string_view key);

struct SpecFault {
  // "line 3, column 7" for a syntax fault; a member path such as
  // "$defs.queries.issues.params[2]" for a model fault.
  std::string where;
  // Load's message: "error parsing the plugin spec. %s" or
  // "error while validating the spec. %s".
  std::string message;
};

// Load, which on failure also names the place of the fault in *fault.
base::Result<Spec> LoadPlaced(std::string_view bytes, const EnvLookup& env, SpecFault* fault);

// Every fault found: a syntax fault alone; else every member of the wrong
// type; else every reference fault. Empty when Load accepts the document.
std::vector<SpecFault> CheckAll(std::string_view bytes);

// Faults the loader lets through that fail later: when a data source is
// built (undefined health-check, option-list and variable ids; custom
// executors and framers, which this build has none of) or when a query
// runs (custom body composers). Each message is the one the connector
// gives at that point. Also field overrides naming a nested member (a.b)
// without flatten, which find no column; header names that are no token
// (the query fails); body parameters of a method without a body and API
// key locations other than "header" and "query", which send less than the
// spec says; and the paging warnings (VisitPaginationWarnings). (Unknown parameter types and
// expressions that do not compile are errors of the strict check.)
std::vector<SpecFault> LaterFaults(const Spec& spec);

// The shortest interval a live query is polled at.
inline constexpr std::chrono::seconds kMinLiveInterval{1};
// The faults of a query definition's live member, each as (the path below
// "live", its message): an interval that is missing, unreadable or shorter
// than kMinLiveInterval, an unknown mode. The connector does not make such
// a query live.
std::vector<std::pair<std::string, std::string>> LiveFaults(const LiveDef& live);

// Spec files larger than this are refused before they are parsed.
inline constexpr size_t kMaxSpecFileBytes = size_t{64} << 20;

// The bytes of a spec file. Errors: "cannot read spec file %s: %s",
// "spec file %s is larger than %d bytes".
base::Result<std::string> ReadSpecFile(const std::string& path);

// Reads and loads a spec file. The error is one line naming the file, the
// place and Load's message: "spec file PATH: line 3, column 7: error
// parsing the plugin spec. ..." or "spec file PATH: at services[1]: error
// while validating the spec. ...".
base::Result<Spec> LoadFile(const std::string& path, const EnvLookup& env);

// "spec file PATH: WHERE: MESSAGE" on one line (line feeds become spaces).
std::string DescribeFault(const std::string& path, const SpecFault& fault);

}  // namespace pluginspec
