// The plugin process as the dashboard host runs it for a long time, on the
// shared launcher: host environment, handshake, one gRPC channel over the
// Unix socket. Standard error is scanned line by line instead of being kept
// whole: a minute of per-call log lines is hundreds of megabytes.
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugin_process.h"
#include "support/proc_sample.h"

namespace e2ebench {

// What the standard-error scan found.
struct StderrSummary {
  uint64_t lines = 0;
  uint64_t bytes = 0;
  uint64_t nonJsonLines = 0;      // every log line of the plugin is one JSON object
  uint64_t sanitizerLines = 0;    // AddressSanitizer / LeakSanitizer / UBSan report lines
  uint64_t panicLines = 0;        // calls that escaped with an exception
  std::vector<std::string> firstNonJson;  // the first few, for the report
};

using support::ProcSample;

class HostedPlugin {
 public:
  HostedPlugin(std::string executable, std::map<std::string, std::string> env);
  ~HostedPlugin();  // kills the process by pid if it still runs
  HostedPlugin(const HostedPlugin&) = delete;
  HostedPlugin& operator=(const HostedPlugin&) = delete;

  // Reads the handshake line and connects; false (with *why) on failure.
  bool Start(std::string* why, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // False once the process has exited; *status gets the wait status.
  bool Alive(int* status = nullptr);
  // Sends sig to the process (by pid) unless it has exited.
  void Signal(int sig);
  ProcSample Sample() const;
  StderrSummary Stderr() const;

  // Asks the plugin to stop through the controller and waits for its exit;
  // returns the exit code, or -1 (process killed) when it does not stop in time
  // or died of a signal.
  int Shutdown(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void scanLine(const std::string& line);

  std::string executable_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<plumahost::PluginProcess> process_;
  std::shared_ptr<grpc::Channel> channel_;

  mutable std::mutex mu_;  // guards stderr_ (the launcher's reader thread scans)
  StderrSummary stderr_;
};

}  // namespace e2ebench
