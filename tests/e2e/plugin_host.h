// The end-to-end tests play the host with the same launcher as pluma-host.
#pragma once

#include "plugin_process.h"

namespace e2e {
using namespace plumahost;  // NOLINT: one shared vocabulary for the tests
}  // namespace e2e
