/*
 * Builds transport and gRPC errors that carry a typed detail, and reads those details back to tell
 * cancellations, timeouts and downstream faults apart and to pick an HTTP-style status. The URL
 * and network constructors take their timeout flag from the cause when they are built, so an outer
 * error can answer for what it wraps. The predicates search the error tree depth first through
 * walk. StatusFromError instead goes down one single cause at a time and asks GuessErrorStatus
 * about each node.
 */
#include "experimental/status/classify.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "base/format.h"
#include "experimental/status/source.h"

namespace status {

namespace {

const TransportError* transportOf(const base::Error& e) {
  return dynamic_cast<const TransportError*>(e.Detail());
}

// True when this node itself (not one of its causes) is the sentinel.
bool nodeIs(const base::Error& e, const base::Error& sentinel) {
  // base::Is also matches through wrapped errors, so a match that some cause gives as well is
  // credited to that cause. For a wrapper around ErrPermission only the inner node returns true.
  if (!e || !base::Is(e, sentinel)) return false;
  for (const auto& c : e.Causes())
    if (base::Is(c, sentinel)) return false;
  return true;
}

// Visits e and everything it wraps, depth first, until fn returns true.
bool walk(const base::Error& e, const std::function<bool(const base::Error&)>& fn) {
  if (!e) return false;
  if (fn(e)) return true;
  for (const auto& c : e.Causes())
    if (walk(c, fn)) return true;
  return false;
}

// The result points into e's own tree, so e has to stay alive and unchanged while the pointer is
// in use.
const base::Error* findFirst(const base::Error& e, const std::function<bool(const base::Error&)>& pred) {
  const base::Error* found = nullptr;
  walk(e, [&](const base::Error& n) {
    if (pred(n)) {
      found = &n;
      return true;
    }
    return false;
  });
  return found;
}

bool isKind(const base::Error& e, TransportKind k) {
  auto* t = transportOf(e);
  return t && t->kind == k;
}

// Whether the node offers a timeout indicator, and its value.
std::optional<bool> timeoutOf(const base::Error& e) {
  // The two deadline sentinels count as timeouts without needing a transport detail.
  if (nodeIs(e, base::ErrDeadlineExceeded()) || nodeIs(e, ErrIODeadlineExceeded())) return true;
  if (auto* t = transportOf(e)) {
    switch (t->kind) {
      case TransportKind::URL:
      case TransportKind::NetOp:
      case TransportKind::Syscall:
      case TransportKind::DNS:
        return t->timeout;
      default:
        // Path and TLSCert have no indicator. Returning nullopt rather than false lets
        // chainTimesOut go on to their causes.
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// The first node that offers an indicator decides, even when its value is false, and the walk ends
// there. Without an indicator the answer is false.
bool chainTimesOut(const base::Error& e) {
  std::optional<bool> result;
  walk(e, [&](const base::Error& n) {
    result = timeoutOf(n);
    return result.has_value();
  });
  return result.value_or(false);
}

base::Error withTransport(base::Error e, TransportError d) {
  return e.WithDetail(std::make_shared<TransportError>(d));
}

bool hasErrno(const base::Error& e, std::initializer_list<int> errnos) {
  return walk(e, [&](const base::Error& n) {
    auto* t = transportOf(n);
    // sysErrno has a meaning only for the Syscall kind; in the others it keeps its default of 0.
    if (!t || t->kind != TransportKind::Syscall) return false;
    for (int x : errnos)
      if (t->sysErrno == x) return true;
    return false;
  });
}

// The single error inside a path or system call wrapper.
const base::Error* innerOfWrapper(const base::Error& e) {
  if (!isKind(e, TransportKind::Path) && !isKind(e, TransportKind::Syscall)) return nullptr;
  // With several causes no single one can speak for the wrapper, and errors from NewSyscallError
  // have none, so both cases give nullptr.
  if (e.Causes().size() != 1) return nullptr;
  return &e.Causes()[0];
}

bool reportsTimeout(const base::Error& e) { return timeoutOf(e).value_or(false); }

bool isPermission(const base::Error& e) {
  if (nodeIs(e, ErrPermission())) return true;
  auto* t = transportOf(e);
  return t && t->kind == TransportKind::Syscall && (t->sysErrno == EACCES || t->sysErrno == EPERM);
}

}  // namespace

base::Error NewURLError(const std::string& op, const std::string& url, const base::Error& cause) {
  auto e = base::Error::WithCause(op + " " + base::Quote(url) + ": " + cause.Message(), cause);
  TransportError d;
  d.kind = TransportKind::URL;
  // The flag is fixed here. With ETIMEDOUT at the bottom, the system call error sets it, the
  // network error copies it and this one copies it again, so GuessErrorStatus gives 504 at the
  // outermost node.
  d.timeout = chainTimesOut(cause);
  return withTransport(e, d);
}

base::Error NewNetOpError(const std::string& op, const std::string& net, const std::string& addr,
                          const base::Error& cause) {
  std::string text = op;
  if (!net.empty()) text += " " + net;
  if (!addr.empty()) text += " " + addr;
  auto e = base::Error::WithCause(text + ": " + cause.Message(), cause);
  TransportError d;
  d.kind = TransportKind::NetOp;
  d.timeout = chainTimesOut(cause);
  return withTransport(e, d);
}

base::Error NewSyscallError(const std::string& syscall, int errnum) {
  // The two named errnos read the same on every platform, while strerror's wording depends on the
  // C library. Its result is copied into a string at once because a later call may overwrite the
  // buffer.
  std::string text = errnum == ECONNREFUSED ? "connection refused"
                     : errnum == ECONNRESET ? "connection reset by peer"
                                            : std::string(std::strerror(errnum));
  auto e = base::Error::New(syscall.empty() ? text : syscall + ": " + text);
  TransportError d;
  d.kind = TransportKind::Syscall;
  d.sysErrno = errnum;
  // A socket with a send or receive timeout reports its expiry as EAGAIN on POSIX systems, so it
  // counts along with ETIMEDOUT.
  d.timeout = errnum == ETIMEDOUT || errnum == EAGAIN;
  return withTransport(e, d);
}

base::Error NewDNSError(const std::string& host, const std::string& message, bool notFound, bool timeout) {
  TransportError d;
  d.kind = TransportKind::DNS;
  d.dnsNotFound = notFound;
  d.timeout = timeout;
  return withTransport(base::Error::New("lookup " + host + ": " + message), d);
}

base::Error NewTLSCertificateError(const std::string& message) {
  TransportError d;
  d.kind = TransportKind::TLSCert;
  return withTransport(base::Error::New(message), d);
}

base::Error NewTimeoutError(const std::string& message) {
  TransportError d;
  // The kind must be one whose flag timeoutOf reads; under Path or TLSCert the flag would be
  // ignored.
  d.kind = TransportKind::NetOp;
  d.timeout = true;
  return withTransport(base::Error::New(message), d);
}

const base::Error& ErrIODeadlineExceeded() {
  // The local static is built on the first call, under the language's guard against concurrent
  // initialisation, so static objects elsewhere can use it whatever their construction order.
  static const base::Error e = base::Error::Sentinel("i/o timeout");
  return e;
}
const base::Error& ErrEOF() {
  static const base::Error e = base::Error::Sentinel("EOF");
  return e;
}
const base::Error& ErrPermission() {
  static const base::Error e = base::Error::Sentinel("permission denied");
  return e;
}

base::Error GRPCStatusError(int code, const std::string& message, const std::string& details) {
  auto d = std::make_shared<GRPCStatus>();
  d->code = code;
  d->message = message;
  d->details = details;
  return base::Error::New(message).WithDetail(d);
}

const GRPCStatus* GRPCStatusOf(const base::Error& err) { return base::As<GRPCStatus>(err); }

bool IsCancelledError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::ErrCanceled())) return true;
  auto* s = GRPCStatusOf(err);
  // Only the first gRPC status in the chain is compared, so a cancelled status below one with
  // another code does not count.
  return s && s->code == kGRPCCancelled;
}

bool IsHTTPTimeoutError(const base::Error& err) {
  if (!err) return false;
  if (chainTimesOut(err)) return true;
  // Finds the sentinel even where an earlier node with a false indicator ended the walk in
  // chainTimesOut.
  return base::Is(err, ErrIODeadlineExceeded());
}

bool IsDownstreamError(const base::Error& err) {
  if (!err) return false;
  // HasSource looks at the whole tree, so a downstream source deep inside counts even when an
  // outer error is marked as plugin.
  return HasSource(err, SourceDownstream) || IsHTTPTimeoutError(err) || IsCancelledError(err);
}

bool IsDownstreamHTTPError(const base::Error& err) {
  if (!err) return false;
  if (IsDownstreamError(err)) return true;
  // A refused, reset or unreachable connection below a network operation.
  if (auto* op = findFirst(err, [](const base::Error& n) { return isKind(n, TransportKind::NetOp); })) {
    // The search starts at the network operation, so a system call error that lies outside it is
    // not considered.
    if (auto* sc = findFirst(*op, [](const base::Error& n) { return isKind(n, TransportKind::Syscall); }))
      if (hasErrno(*sc, {ECONNRESET, ECONNREFUSED, EHOSTUNREACH, ENETUNREACH})) return true;
  }
  // The predicate matched a DNS detail, so transportOf cannot return null for this node.
  if (auto* dns = findFirst(err, [](const base::Error& n) { return isKind(n, TransportKind::DNS); }))
    if (transportOf(*dns)->dnsNotFound) return true;
  if (findFirst(err, [](const base::Error& n) { return isKind(n, TransportKind::TLSCert); })) return true;
  auto isEOFIn = [](const base::Error& e) { return base::Is(e, ErrEOF()); };
  // EOF counts only inside a network or URL error; a bare EOF falls through to false. When a
  // network operation is found its answer is final, and the URL error is asked only when there is
  // none.
  if (auto* op = findFirst(err, [](const base::Error& n) { return isKind(n, TransportKind::NetOp); }))
    return isEOFIn(*op);
  if (auto* u = findFirst(err, [](const base::Error& n) { return isKind(n, TransportKind::URL); }))
    return isEOFIn(*u);
  return false;
}

// The order of the tests sets the priority: a URL error that timed out gives 504, not 502.
// Timeouts and permissions are checked on this node and on the one error inside a path or system
// call wrapper.
int GuessErrorStatus(const base::Error& e) {
  if (!e) return 500;
  if (reportsTimeout(e)) return 504;
  if (auto* inner = innerOfWrapper(e); inner && reportsTimeout(*inner)) return 504;
  if (isPermission(e)) return 401;
  if (auto* inner = innerOfWrapper(e); inner && isPermission(*inner)) return 401;
  // Unlike the kind tests beside it, hasErrno searches the whole tree, so a plain wrapper around a
  // refused connection gives 502 right away.
  if (hasErrno(e, {ECONNREFUSED}) || isKind(e, TransportKind::URL) || isKind(e, TransportKind::NetOp)) return 502;
  return 500;
}

int StatusFromError(const base::Error& err) {
  base::Error e = err;
  while (e) {
    int s = GuessErrorStatus(e);
    // 500 means that this node decided nothing. A plain wrapper around an EACCES system call error
    // gives 500 first, then 401 one level down.
    if (s != 500) return s;
    // Joined errors end the descent, since picking one branch would be arbitrary.
    if (e.IsJoined() || e.Causes().size() != 1) break;
    e = e.Causes()[0];
  }
  return 500;
}

}  // namespace status
