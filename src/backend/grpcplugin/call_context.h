// The request context of one gRPC call: the call's cancellation and deadline
// and its incoming metadata.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"

namespace grpcplugin {

// Incoming call metadata; keys in lower case, values in arrival order.
using Metadata = std::multimap<std::string, std::string>;

// The context of one call: cancelled when the host cancels the call (seen by
// a watcher within about 10 ms, which then cancels the context, so checking
// ctx().Err() costs no system call), when its deadline passes, and when the
// call ends (this object is destroyed), so that work started for the call
// never outlives it unseen. Carries the call's metadata.
class CallContext {
 public:
  explicit CallContext(grpc::ServerContext* call);
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  const base::Context& ctx() const { return ctx_; }

 private:
  struct Link;
  std::shared_ptr<Link> link_;  // holds the cancel function of ctx_
  base::Context ctx_;
};

// Cancels the context of every call being handled, and of every call that
// starts from now on: the server is stopping and drains nothing.
void CancelAllCalls();

// The metadata stored by NewCallContext (or WithIncomingMetadata), or nullptr.
const Metadata* IncomingMetadata(const base::Context& ctx);
base::Context WithIncomingMetadata(const base::Context& ctx, Metadata md);

}  // namespace grpcplugin
