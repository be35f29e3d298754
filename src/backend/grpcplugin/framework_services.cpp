/*
 * Implements the plugin's shutdown signal, broker stream and output forwarding. Pump threads read
 * the pipes and pass each chunk to the one StreamStdio call that currently holds the writer slot.
 * The slot and the closed flag are shared under one mutex, and each change to them wakes the
 * waiters.
 */
#include "backend/grpcplugin/framework_services.h"

#include <unistd.h>

#include <cerrno>

namespace grpcplugin {

void ShutdownSignal::Trigger() {
  {
    // Setting the flag under the mutex keeps a waiter from missing the wake-up between its test
    // and its sleep. The flag is never reset, so a later Wait returns at once.
    std::lock_guard<std::mutex> lock(mu_);
    triggered_ = true;
  }
  cv_.notify_all();
}

void ShutdownSignal::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return triggered_; });
}

bool ShutdownSignal::Triggered() {
  std::lock_guard<std::mutex> lock(mu_);
  return triggered_;
}

grpc::Status ControllerService::Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) {
  // The serve loop stops the server once this call has answered.
  signal_->Trigger();
  return grpc::Status::OK;
}

grpc::Status BrokerService::StartStream(grpc::ServerContext*,
                                        grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) {
  plugin::ConnInfo info;
  while (stream->Read(&info)) {
    // Offers from the host are accepted; this plugin dials nothing back.
  }
  return grpc::Status::OK;
}

StdioService::StdioService(int stdoutRead, int stderrRead) {
  // The threads are detached and use this object, so it must outlive them.
  std::thread([this, stdoutRead] { pump(stdoutRead, plugin::StdioData::STDOUT); }).detach();
  std::thread([this, stderrRead] { pump(stderrRead, plugin::StdioData::STDERR); }).detach();
}

void StdioService::pump(int fd, plugin::StdioData::Channel channel) {
  char buf[1024];
  while (true) {
    // If 2500 bytes are waiting in the pipe, they leave as chunks of 1024, 1024 and 452.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means every write end is closed; other read errors end the thread too.
    if (n <= 0) return;
    plugin::StdioData msg;
    msg.set_channel(channel);
    msg.set_data(buf, static_cast<size_t>(n));
    std::unique_lock<std::mutex> lock(mu_);
    // Hand the chunk to an open call; keep it until one accepts it.
    while (true) {
      cv_.wait(lock, [this] { return writer_ != nullptr || closed_; });
      if (closed_) return;
      // Writing under the lock keeps the two pumps from writing at once and stops StreamStdio from
      // returning while its writer is in use.
      if (writer_->Write(msg)) break;
      // A failed write means the call is over. Freeing the slot lets another call take it, and the
      // same message is then retried there.
      writer_ = nullptr;
      cv_.notify_all();
    }
  }
}

grpc::Status StdioService::StreamStdio(grpc::ServerContext* ctx, const google::protobuf::Empty*,
                                       grpc::ServerWriter<plugin::StdioData>* writer) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return writer_ == nullptr || closed_; });
  if (closed_) return grpc::Status::OK;
  writer_ = writer;
  cv_.notify_all();
  while (!closed_ && writer_ == writer && !ctx->IsCancelled())
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  // A pump may have freed the slot and another call taken it, so only this call's own writer is
  // cleared.
  if (writer_ == writer) writer_ = nullptr;
  cv_.notify_all();
  return grpc::Status::OK;
}

void StdioService::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace grpcplugin
