// Information mode: -version prints the version, -buildinfo the build
// information JSON; the process then exits without serving.
#pragma once

#include "base/error.h"
#include "build/buildinfo/buildinfo.h"
#include "internal/args/args.h"

namespace buildinfo {

// Runs information mode for these options with this getter; writes to
// standard output. Fails with "build info mode not enabled" when neither
// option is set.
base::Error RunInfoMode(const args::CommandLine& flags, const Getter& getter);

// The same for the process's command line and embedded information.
base::Error RunInfoMode();

// True when the command line asks for information mode.
bool InfoModeEnabled();

}  // namespace buildinfo
