// The end-to-end tests play the host with the same launcher as pluma-host.
#pragma once

#include "plugin_process.h"
#include "support/built_executable.h"

namespace e2e {
using namespace plumahost;  // NOLINT: one shared vocabulary for the tests
using support::BuiltExecutable;
}  // namespace e2e
