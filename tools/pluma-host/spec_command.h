// pluma-host's spec commands: check a spec file without starting the
// plugin, and show the spec the plugin would run with.
#pragma once

#include <ostream>
#include <string>

namespace plumahost {

// "spec check FILE": loads the file as the plugin does at start. A sound
// spec prints a summary (services, servers, auth methods, queries with
// their parameters) to out and returns 0; otherwise every fault found,
// one line each with its place, goes to err and the result is 1. Faults
// that only fail later (a data source that cannot be built, a query that
// cannot run) are listed as warnings after the summary; the plugin starts
// with them, so the result stays 0.
int RunSpecCheck(const std::string& path, std::ostream& out, std::ostream& err);

// "spec show": prints the spec in force, indented, in the form the editors
// receive: specFile when given, else the file PLUMA_SPEC_FILE names, else
// the embedded spec, with the PLUMA_SERVER_URL_<ID> overrides applied.
int RunSpecShow(const std::string& specFile, std::ostream& out, std::ostream& err);

// The path as the plugin process should see it: absolute, since the
// plugin may run from another directory.
std::string AbsoluteSpecPath(const std::string& path);

}  // namespace plumahost
