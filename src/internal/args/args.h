// The process's command-line options: -standalone, -buildinfo, -version
// (one or two leading dashes; "-flag=true|false" forms accepted).
#pragma once

#include <string>
#include <vector>

namespace args {

struct CommandLine {
  bool standalone = false;
  bool buildinfo = false;
  bool version = false;
  std::vector<std::string> rest;  // arguments after the options
};

enum class ParseOutcome { Ok, Help, Error };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Ok;
  CommandLine flags;
  std::string message;  // what to print for Help and Error (usage included)
};

// Parses all arguments after the program name; never exits.
ParseResult Parse(const std::string& program, const std::vector<std::string>& argv);

// Parses the process's command line once and stores it; on -h/-help prints
// usage and exits 0, on an unknown or malformed option prints the error and
// usage to standard error and exits 2.
void ParseCommandLine(int argc, char** argv);

// The stored options (all false when ParseCommandLine was never called).
const CommandLine& Flags();

}  // namespace args
