// The requests the plugin reports sending during one call, read from its
// log: the connector logs "sending HTTP request" (method, URL, body, with
// secrets masked) at debug level for each one, and the logger middleware
// ends every call with "Plugin Request Completed", so the requests of a
// call are complete once that line of the call's endpoint has been read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host_options.h"

namespace plumahost {

struct SentRequest {
  std::string method, url;
  std::optional<std::string> body;
};

class SentRequestLog {
 public:
  // Called with each standard-error line of the plugin.
  void OnLogLine(const std::string& line);
  // Forgets what was read; call before the call whose requests are wanted.
  void Reset();
  // The requests logged since Reset, once the plugin has logged the end of
  // a call to endpoint ("queryData"); after the timeout, what was read.
  std::vector<SentRequest> AfterCall(const std::string& endpoint, std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  // A long session (the playground) never resets: the oldest go first.
  static constexpr size_t kKept = 1000;
  std::vector<SentRequest> requests_;
  std::set<std::string> completed_;  // endpoints of the calls that ended
};

// Whether the plugin pluma-host runs logs its requests: a child process
// (not --address) whose PLUMA_LOG_LEVEL lets debug lines through.
bool PluginLogsRequests(const HostOptions& options);

}  // namespace plumahost
