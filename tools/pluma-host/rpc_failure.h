// Turns a failed gRPC call into a sentence an operator can act on: the
// status name (DEADLINE_EXCEEDED, not "code 4"), the message and a hint
// naming the flag that helps.
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>

#include "host_options.h"

namespace plumahost {

const char* StatusCodeName(grpc::StatusCode code);

// "query failed: DEADLINE_EXCEEDED: Deadline Exceeded (hint: ...)".
std::string DescribeRpcFailure(const std::string& what, const grpc::Status& status, const HostOptions& options);

}  // namespace plumahost
