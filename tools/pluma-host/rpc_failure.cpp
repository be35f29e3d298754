/*
 * Builds the error text for a failed gRPC call from the status name, the server's or library's
 * message and, for some codes, a hint. The hint depends on the options in force, so that it can
 * quote the current limit or address. Nothing is printed here; the caller gets the string.
 */
#include "rpc_failure.h"

#include "base/format.h"

namespace plumahost {

// Returns string literals, so the caller never frees the result.
const char* StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    // A status can carry a number outside the enum. UNKNOWN_CODE keeps that case distinct from
    // UNKNOWN, which is a real status.
    default: return "UNKNOWN_CODE";
  }
}

std::string DescribeRpcFailure(const std::string& what, const grpc::Status& status, const HostOptions& options) {
  std::string out = what + " failed: " + StatusCodeName(status.error_code()) + ": " + status.error_message();
  std::string hint;
  switch (status.error_code()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      hint = base::Sprintf("the call did not finish within --timeout %s seconds; raise --timeout",
                           base::FormatFloat(options.timeoutSeconds));
      break;
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      // This code also stands for other exhausted resources, such as quotas, so the size hint is
      // tied to gRPC's wording for an oversized message. If that wording changes, the hint
      // disappears but the error itself is still shown.
      if (status.error_message().find("larger than max") != std::string::npos)
        hint = base::Sprintf("the answer is larger than the %d MiB pluma-host accepts; raise --max-message-size (MiB)",
                             options.maxMessageMiB);
      break;
    case grpc::StatusCode::UNAVAILABLE:
      // An empty address means pluma-host started the plugin itself, so its log is the place to
      // look.
      hint = options.address.empty() ? "the plugin is not reachable; run with --verbose to see its log"
                                     : "nothing answers at --address " + options.address + "; is the standalone server running?";
      break;
    case grpc::StatusCode::UNIMPLEMENTED: hint = "the plugin does not offer this call"; break;
    default: break;
  }
  // Codes without a hint end after the message, with no empty brackets.
  return hint.empty() ? out : out + " (hint: " + hint + ")";
}

}  // namespace plumahost
