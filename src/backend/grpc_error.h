// How handler errors reach the host as gRPC statuses.
#pragma once

#include <grpcpp/grpcpp.h>

#include "base/error.h"

namespace backend {

// A downstream or plugin-sourced error becomes a gRPC UNKNOWN status error
// carrying a google.rpc.ErrorInfo detail with metadata "errorSource"; any
// other error is returned unchanged.
base::Error EnrichWithErrorSourceInfo(const base::Error& err);

// The status the transport sends for err: its own gRPC status when it
// carries one, else code 2 (UNKNOWN) with the error text.
grpc::Status ToGRPCStatus(const base::Error& err);

}  // namespace backend
