// The plugin pluma-host talks to during one run: a child process started as
// the dashboard host starts it (or a standalone server at --address), its
// gRPC channel, and the guarantee that the child is stopped and its socket
// directory removed on every way out: normal return, error, or SIGINT /
// SIGTERM / SIGHUP of pluma-host itself.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "base/result.h"
#include "host_options.h"
#include "plugin_process.h"
#include "sent_requests.h"

namespace plumahost {

// Blocks the stop signals in every thread and handles them on a thread of
// its own. Call first thing in main, before any other thread exists.
void InstallStopSignalHandler();

class PluginSession {
 public:
  // Starts the plugin (argv0 locates the default executable) and connects.
  static base::Result<std::unique_ptr<PluginSession>> Open(const HostOptions& options, const char* argv0,
                                                           bool quiet = false);
  ~PluginSession();  // Close()
  PluginSession(const PluginSession&) = delete;
  PluginSession& operator=(const PluginSession&) = delete;

  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  const std::string& handshakeLine() const { return handshakeLine_; }

  // The requests the plugin logs sending (empty with --address).
  SentRequestLog& sentRequests() { return sentRequests_; }

  // Stops the plugin through its controller; returns its exit status
  // (0 for a standalone server, which keeps running).
  int Close();

 private:
  PluginSession() = default;
  HostOptions options_;
  SentRequestLog sentRequests_;  // fed by process_'s reader thread, so declared before it
  std::unique_ptr<PluginProcess> process_;
  std::shared_ptr<grpc::Channel> channel_;
  std::string handshakeLine_, socketDir_;
  bool closed_ = false;
};

// A deadline for one call from --timeout.
std::unique_ptr<grpc::ClientContext> CallContext(const HostOptions& options);

}  // namespace plumahost
