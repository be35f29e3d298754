// The framework's own services: controller (Shutdown), broker (a kept-open
// stream of connection offers) and stdio forwarding.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "plugin/grpc_broker.grpc.pb.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin/grpc_stdio.grpc.pb.h"

namespace grpcplugin {

// Signals the serve loop once the host asks the plugin to stop.
class ShutdownSignal {
 public:
  void Trigger();
  void Wait();
  bool Triggered();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool triggered_ = false;
};

class ControllerService final : public plugin::GRPCController::Service {
 public:
  explicit ControllerService(ShutdownSignal* signal) : signal_(signal) {}
  grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override;

 private:
  ShutdownSignal* signal_;
};

// Accepts the host's broker stream and keeps it open until the call ends.
// No further connections are offered by this plugin.
class BrokerService final : public plugin::GRPCBroker::Service {
 public:
  grpc::Status StartStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) override;
};

// Forwards what is written to the replaced standard output and error to
// the host's StreamStdio call in chunks of at most 1024 bytes. While no call
// is open, the readers wait (and so, once a pipe is full, do the writers).
class StdioService final : public plugin::GRPCStdio::Service {
 public:
  // Starts the reader threads over the read ends of the two pipes.
  StdioService(int stdoutRead, int stderrRead);
  grpc::Status StreamStdio(grpc::ServerContext* ctx, const google::protobuf::Empty*,
                           grpc::ServerWriter<plugin::StdioData>* writer) override;
  // Lets open StreamStdio calls end (server shutdown).
  void Close();

 private:
  void pump(int fd, plugin::StdioData::Channel channel);
  std::mutex mu_;
  std::condition_variable cv_;
  grpc::ServerWriter<plugin::StdioData>* writer_ = nullptr;
  bool closed_ = false;
};

}  // namespace grpcplugin
