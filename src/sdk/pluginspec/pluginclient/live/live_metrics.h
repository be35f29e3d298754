// The live channels' metrics, registered in the process's default registry
// (and so in CollectMetrics) on first use:
//   pluma_live_streams                               RunStream calls serving now
//   pluma_live_polls_total{service,query,outcome}    polls, outcome "ok" or "error"
#pragma once

#include <string_view>

namespace pluginclient::live {

void StreamStarted();
void StreamStopped();
void CountPoll(std::string_view service, std::string_view query, bool ok);

}  // namespace pluginclient::live
