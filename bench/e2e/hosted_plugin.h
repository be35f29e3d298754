// The plugin process as the dashboard host runs it for a long time: started
// with the host's environment (magic cookie, minimal variables), handshake
// read from standard output, one gRPC channel over the Unix socket, and both
// output pipes read continuously so the plugin never blocks on its log.
// Standard error is scanned line by line instead of being kept whole: a
// minute of per-call log lines is hundreds of megabytes.
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// /proc/<pid>/status figures.
struct ProcSample {
  long rssKiB = -1;
  long threads = -1;
  long fds = -1;
  double cpuSeconds = -1;  // user + system time so far
};

class HostedPlugin {
 public:
  HostedPlugin(std::string executable, std::map<std::string, std::string> env);
  ~HostedPlugin();  // kills the process by pid if it still runs
  HostedPlugin(const HostedPlugin&) = delete;
  HostedPlugin& operator=(const HostedPlugin&) = delete;

  // Reads the handshake line and connects; false (with *why) on failure.
  bool Start(std::string* why, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  pid_t pid() const { return pid_; }

  // False once the process has exited; *status gets the wait status.
  bool Alive(int* status = nullptr);
  ProcSample Sample() const;
  StderrSummary Stderr() const;

  // Asks the plugin to stop through the controller and waits for its exit;
  // returns the exit code, or -1 (process killed) when it does not stop in time
  // or died of a signal.
  int Shutdown(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void readLoop();
  void scanLine(const std::string& line);

  std::string executable_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::shared_ptr<grpc::Channel> channel_;

  mutable std::mutex mu_;  // guards everything below
  std::string handshake_;
  bool handshakeDone_ = false;
  std::string outPartial_, errPartial_;
  StderrSummary stderr_;
  bool exited_ = false;
  int waitStatus_ = 0;

  std::atomic<bool> stopReading_{false};
  std::atomic<bool> readerDone_{false};
  std::thread reader_;
};

}  // namespace e2ebench
