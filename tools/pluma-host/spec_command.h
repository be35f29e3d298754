// pluma-host's spec commands: check a spec file without starting the
// plugin, and show the spec the plugin would run with.
#pragma once

#include <ostream>
#include <string>

namespace plumahost {

// "spec check FILE": the plugin's own start-up rules, the spec schema and
// every JSONata expression compiled. Faults, one line each with their
// place, and then warnings (faults that only fail later: a data source
// that cannot be built, a custom executor) go to err; a spec without
// faults then gets a summary (services, servers, auth methods, queries
// with their parameters) on out. The result is 1 on any fault, and with
// strict on any warning too; else 0.
int RunSpecCheck(const std::string& path, bool strict, std::ostream& out, std::ostream& err);

// "spec show": prints the spec in force, indented, in the form the editors
// receive: specFile when given, else the file PLUMA_SPEC_FILE names, else
// the embedded spec, with the PLUMA_SERVER_URL_<ID> overrides applied.
int RunSpecShow(const std::string& specFile, std::ostream& out, std::ostream& err);

// The path as the plugin process should see it: absolute, since the
// plugin may run from another directory.
std::string AbsoluteSpecPath(const std::string& path);

}  // namespace plumahost
