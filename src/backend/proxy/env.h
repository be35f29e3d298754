// The proxy client configuration read from the process environment, used
// when a dialer is asked for options that carry none.
#pragma once

#include <optional>

#include "backend/proxy/options.h"

namespace proxy {

// Absent when the proxy is switched off there or any required variable is
// missing or unreadable.
std::optional<ClientCfg> clientCfgFromEnv();

}  // namespace proxy
