/*
 * Reads the process's boolean options into one stored CommandLine. Parse does the work without
 * side effects, matching each argument against kOptions, which also supplies the usage text;
 * ParseCommandLine turns its outcome into storing, printing or exiting. Flags reads the same
 * stored object without a lock, so parsing belongs before other threads start.
 */
#include "internal/args/args.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/strings.h"

namespace args {

namespace {

// The member pointer lets Parse set the right flag without a branch per option; a new option needs
// a CommandLine field and a row in kOptions.
struct Option {
  const char* name;
  const char* usage;
  bool CommandLine::*field;
};

// Listed in the order usage prints them (by name).
const Option kOptions[] = {
    {"buildinfo", "print build info and exit", &CommandLine::buildinfo},
    {"standalone", "should this run standalone", &CommandLine::standalone},
    {"version", "print version and exit", &CommandLine::version},
};

CommandLine& stored() {
  static CommandLine flags;
  return flags;
}

std::string usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& o : kOptions) {
    out += "  -";
    out += o.name;
    out += "\n    \t";
    out += o.usage;
    out += "\n";
  }
  return out;
}

}  // namespace

ParseResult Parse(const std::string& program, const std::vector<std::string>& argv) {
  ParseResult r;
  for (size_t i = 0; i < argv.size(); i++) {
    const std::string& a = argv[i];
    // A lone "-" counts as a plain argument. The first plain argument ends the options, so in
    // "-standalone false" the flag becomes true and "false" goes to rest.
    if (a.size() < 2 || a[0] != '-') {
      r.flags.rest.assign(argv.begin() + static_cast<long>(i), argv.end());
      break;
    }
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the options
      r.flags.rest.assign(argv.begin() + static_cast<long>(i) + 1, argv.end());
      break;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.outcome = ParseOutcome::Error;
      r.message = "bad flag syntax: " + a + "\n" + usage(program);
      return r;
    }
    std::string value;
    // Tells "-version=", whose empty text must pass the boolean parser, from a bare "-version",
    // which means true.
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Option* opt = nullptr;
    for (const auto& o : kOptions)
      if (name == o.name) opt = &o;
    if (!opt) {
      // Reached only when no row of kOptions has the name, so an option called "h" or "help" there
      // would take precedence.
      if (name == "h" || name == "help") {
        r.outcome = ParseOutcome::Help;
        r.message = usage(program);
        return r;
      }
      r.outcome = ParseOutcome::Error;
      r.message = "flag provided but not defined: -" + name + "\n" + usage(program);
      return r;
    }
    std::optional<bool> v = hasValue ? base::ParseBoolText(value) : std::optional<bool>(true);
    if (!v) {
      r.outcome = ParseOutcome::Error;
      r.message = "invalid boolean value \"" + value + "\" for -" + name + ": parse error\n" + usage(program);
      return r;
    }
    r.flags.*(opt->field) = *v;
  }
  return r;
}

void ParseCommandLine(int argc, char** argv) {
  std::vector<std::string> list;
  for (int i = 1; i < argc; i++) list.emplace_back(argv[i]);
  std::string program = argc > 0 ? argv[0] : "pluma";
  ParseResult r = Parse(program, list);
  switch (r.outcome) {
    case ParseOutcome::Ok:
      // Flags set before a bad argument are still in r.flags on failure, but only a successful
      // parse is stored.
      stored() = r.flags;
      return;
    case ParseOutcome::Help:
      fputs(r.message.c_str(), stderr);
      exit(0);
    case ParseOutcome::Error:
      fputs(r.message.c_str(), stderr);
      exit(2);
  }
}

const CommandLine& Flags() { return stored(); }

}  // namespace args
