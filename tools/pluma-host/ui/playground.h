// `pluma-host ui`: serves the playground page on a loopback address and
// answers its API through the plugin, until pluma-host is stopped.
#pragma once

#include <ostream>
#include <string>
#include <utility>

#include "base/result.h"
#include "ui_api.h"

namespace plumahost::ui {

inline constexpr const char* kDefaultListen = "127.0.0.1:0";

// "HOST:PORT" → (host, port); the host must be an IPv4 loopback address
// (127.0.0.0/8): the page drives the plugin with the operator's settings,
// so it is never offered to the network.
base::Result<std::pair<std::string, int>> ParseListenAddress(const std::string& text);

// Listens, prints the page's URL (with its token) to out and serves;
// returns (an exit status) only when it cannot listen.
int RunPlayground(const PluginLink& link, const std::string& listen, std::ostream& out);

}  // namespace plumahost::ui
