#include "backend/proxy/dialer.h"

#include <re2/re2.h>

#include "backend/proxy/socks5.h"
#include "experimental/status/source.h"
#include "metrics/plugin_metrics.h"

namespace proxy {
namespace {

std::optional<Clock::time_point> deadlineAfter(Duration d) {
  // Zero or a negative duration means no limit, not an immediate timeout.
  if (d <= Duration::zero()) return std::nullopt;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

base::Error NewOpError(std::string op, std::string net, std::string source, std::string addr, const base::Error& err) {
  // Built before the moves below empty the strings. A result reads "socks connect tcp
  // proxy:1080->db:5432: EOF"; without a source the arrow is dropped.
  std::string text = op + " " + net + " " + source + (source.empty() ? "" : "->") + addr + ": " + err.Message();
  auto detail = std::make_shared<OpError>();
  detail->op = std::move(op);
  detail->net = std::move(net);
  detail->source = std::move(source);
  detail->addr = std::move(addr);
  return base::Error::WithCause(std::move(text), err).WithDetail(std::move(detail));
}

base::Result<std::unique_ptr<Conn>> TCPDialer::DialContext(const base::Context& ctx, std::string_view,
                                                           std::string_view address) const {
  IOControl io(ctx, deadlineAfter(timeout_));
  auto c = DialTCP(address, keepAlive_, io);
  if (!c.ok()) return c.error();
  return std::unique_ptr<Conn>(std::move(*c));
}

base::Result<std::unique_ptr<Conn>> TLSDialer::DialContext(const base::Context& ctx, std::string_view,
                                                           std::string_view address) const {
  // One limit covers both steps: of 10 s, a connect that takes 4 s leaves 6 s for the handshake.
  IOControl io(ctx, deadlineAfter(timeout_));
  auto tcp = DialTCP(address, keepAlive_, io);
  if (!tcp.ok()) return tcp.error();
  std::string name = serverName_;
  // Without a configured name the certificate is checked against the host being dialled. The
  // result can be ignored because DialTCP has already split the same address successfully.
  if (name.empty()) {
    uint16_t port = 0;
    (void)SplitHostPort(address, name, port);
  }
  auto tls = TLSConn::Handshake(std::move(*tcp), tls_.get(), name, io);
  if (!tls.ok()) return tls.error();
  return std::unique_ptr<Conn>(std::move(*tls));
}

base::Result<std::unique_ptr<Conn>> SOCKS5Dialer::DialContext(const base::Context& ctx, std::string_view network,
                                                              std::string_view address) const {
  auto fail = [&](const base::Error& err) {
    return NewOpError("socks connect", std::string(network), proxyAddress_, std::string(address), err);
  };
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return fail(base::Error::New("network not implemented"));
  std::string host;
  uint16_t port = 0;
  // Checked before dialling, so a malformed target costs no connection to the proxy.
  if (auto err = SplitHostPort(address, host, port)) return fail(err);

  // One bound for the whole dial: connecting, TLS and the SOCKS exchange.
  base::Context dialCtx = ctx;
  std::function<void()> cancel;
  if (auto d = deadlineAfter(timeout_)) std::tie(dialCtx, cancel) = ctx.WithDeadline(*d);
  // Ends the derived context on every way out. Without a timeout cancel is empty, and calling it
  // would throw from a destructor.
  struct Cancel {
    std::function<void()>& f;
    ~Cancel() {
      if (f) f();
    }
  } guard{cancel};

  auto conn = forward_->DialContext(dialCtx, "tcp", proxyAddress_);
  if (!conn.ok()) return fail(conn.error());
  // No deadline of its own is needed, as IOControl takes the one in dialCtx.
  IOControl io(dialCtx, std::nullopt);
  if (auto err = socks5::Connect(**conn, auth_, host, port, io)) {
    // If the deadline passed while the caller's ctx is still live, it was this dialer's own limit,
    // so it is reported as a network timeout.
    if (base::Is(err, base::ErrDeadlineExceeded()) && !ctx.Done()) err = base::Error::New("i/o timeout");
    return fail(err);
  }
  return std::move(*conn);
}

std::string DialErrorCode(const base::Error& err) {
  if (!err) return "0";
  if (!base::As<OpError>(err)) return "dial_error";
  const std::string& m = err.Message();
  static const std::pair<const char*, const char*> kContains[] = {
      {"general SOCKS server failure", "1"}, {"connection not allowed by ruleset", "2"},
      {"network unreachable", "3"},          {"host unreachable", "4"},
      {"connection refused", "5"},           {"TTL expired", "6"},
      {"command not supported", "7"},        {"address type not supported", "8"},
  };
  for (const auto& [text, code] : kContains)
    if (m.find(text) != std::string::npos) return code;
  if (m.ends_with("EOF")) return "eof_error";
  if (m.ends_with("i/o timeout")) return "io_timeout_error";
  if (m.ends_with("context canceled") || m.ends_with("operation was canceled")) return "context_canceled_error";
  static const re2::RE2 unknownCode(R"(unknown code: (\d+))");
  std::string digits;
  if (re2::RE2::PartialMatch(m, unknownCode, &digits)) return digits;
  return "socks_unknown_error";
}

// A null logger or histogram selects the default one. The histogram is not owned and has to
// outlive the dialer.
InstrumentedDialer::InstrumentedDialer(std::shared_ptr<const ContextDialer> inner, std::string datasourceName,
                                       std::string datasourceType, std::shared_ptr<backend::log::Logger> logger,
                                       metrics::HistogramVec* histogram)
    : inner_(std::move(inner)),
      name_(std::move(datasourceName)),
      type_(std::move(datasourceType)),
      logger_(logger ? std::move(logger) : backend::log::DefaultLogger()),
      histogram_(histogram ? histogram : &metrics::SecureSocksRequestsDuration()) {}

base::Result<std::unique_ptr<Conn>> InstrumentedDialer::DialContext(const base::Context& ctx, std::string_view network,
                                                                    std::string_view address) const {
  // A context that has already ended is returned unchanged, with no dial and no observation in the
  // histogram.
  if (auto err = ctx.Err()) {
    logger_->Debug("context cancelled or deadline exceeded, returning context error");
    return err;
  }
  auto start = Clock::now();
  auto conn = inner_->DialContext(ctx, network, address);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::string code = "0";
  if (!conn.ok()) {
    const base::Error& err = conn.error();
    code = DialErrorCode(err);
    if (base::As<OpError>(err)) {
      logger_->Error("received opErr from dialer",
                     {"network", network, "addr", address, "opErr", err, "code", code});
    } else {
      logger_->Error("received err from dialer", {"network", network, "addr", address, "err", err});
    }
  }
  // Failed dials are observed as well, before the return, so the durations cover both outcomes and
  // the code label tells them apart.
  histogram_->WithLabelValues({code, name_, type_}).Observe(seconds);
  if (!conn.ok()) return status::DownstreamError(conn.error());
  return conn;
}

}  // namespace proxy
