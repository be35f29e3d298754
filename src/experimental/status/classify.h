// Classification of errors: cancellation, timeouts, downstream faults, the
// HTTP-style status derived from an error, and gRPC statuses carried as
// error values.
//
// Transport failures are described by typed details so that classification
// does not depend on message texts. The HTTP client attaches them with the
// constructors below (a URL-level client error wrapping a network operation
// error wrapping a system call error, as the layers fail).
#pragma once

#include <string>

#include "base/error.h"

namespace status {

enum class TransportKind {
  URL,        // the HTTP client's error for one request ("Get \"url\": ...")
  NetOp,      // a network operation (dial, read, write)
  Syscall,    // a failing system call with its errno
  DNS,        // a name lookup
  TLSCert,    // certificate verification failed
  Path,       // a file path operation
};

struct TransportError : base::ErrorDetail {
  TransportKind kind = TransportKind::URL;
  bool timeout = false;      // offered by URL, NetOp, Syscall, DNS
  int sysErrno = 0;          // Syscall
  bool dnsNotFound = false;  // DNS
};

// "<op> \"<url>\": <cause>"; times out when the cause does.
base::Error NewURLError(const std::string& op, const std::string& url, const base::Error& cause);
// "<op> <net> <addr>: <cause>" (net and addr may be empty).
base::Error NewNetOpError(const std::string& op, const std::string& net, const std::string& addr, const base::Error& cause);
// "<syscall>: <strerror(errno)>".
base::Error NewSyscallError(const std::string& syscall, int errnum);
// "lookup <host>: <message>".
base::Error NewDNSError(const std::string& host, const std::string& message, bool notFound, bool timeout);
base::Error NewTLSCertificateError(const std::string& message);
// A timeout reported by a transport layer that has no more detail.
base::Error NewTimeoutError(const std::string& message);

const base::Error& ErrIODeadlineExceeded();  // "i/o timeout"
const base::Error& ErrEOF();                 // "EOF"
const base::Error& ErrPermission();          // "permission denied"

// A gRPC status as an error value. The adapters send it with its own code.
struct GRPCStatus : base::ErrorDetail {
  int code = 2;
  std::string message;
  std::string details;  // serialized google.rpc.Status, may be empty
};
base::Error GRPCStatusError(int code, const std::string& message, const std::string& details = "");
// The first gRPC status in the chain, or nullptr.
const GRPCStatus* GRPCStatusOf(const base::Error& err);

inline constexpr int kGRPCCancelled = 1;
inline constexpr int kGRPCUnknown = 2;
inline constexpr int kGRPCUnimplemented = 12;

bool IsCancelledError(const base::Error& err);
bool IsHTTPTimeoutError(const base::Error& err);
bool IsDownstreamError(const base::Error& err);
bool IsDownstreamHTTPError(const base::Error& err);

// HTTP-style status of an error (504, 401, 502, else 500).
int GuessErrorStatus(const base::Error& err);
// Walks err and its single wrapped errors; the first status that is not 500.
int StatusFromError(const base::Error& err);

}  // namespace status
