// The dialer chain to the secure SOCKS proxy: a TCP or TLS connection to
// the proxy, SOCKS5 over it, and the instrumented dial that times,
// classifies and logs every attempt.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/log/logger.h"
#include "backend/proxy/conn.h"
#include "backend/proxy/options.h"
#include "backend/proxy/tls_config.h"
#include "base/context.h"
#include "base/result.h"
#include "metrics/histogram.h"

namespace proxy {

class ContextDialer {
 public:
  virtual ~ContextDialer() = default;
  // A connection to address ("host:port") over network ("tcp").
  virtual base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                           std::string_view address) const = 0;
};

// A failed network operation ("socks connect tcp proxy->target: ..."): the
// error of a dial through the proxy, as opposed to a failure to even try.
struct OpError : base::ErrorDetail {
  std::string op, net, source, addr;
};
base::Error NewOpError(std::string op, std::string net, std::string source, std::string addr, const base::Error& err);

// Plain TCP to the proxy (AllowInsecure).
class TCPDialer final : public ContextDialer {
 public:
  TCPDialer(Duration timeout, Duration keepAlive) : timeout_(timeout), keepAlive_(keepAlive) {}
  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                  std::string_view address) const override;

 private:
  Duration timeout_, keepAlive_;
};

// TLS to the proxy with the client certificate and only the configured roots.
class TLSDialer final : public ContextDialer {
 public:
  TLSDialer(SSLContextPtr tls, std::string serverName, Duration timeout, Duration keepAlive)
      : tls_(std::move(tls)), serverName_(std::move(serverName)), timeout_(timeout), keepAlive_(keepAlive) {}
  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                  std::string_view address) const override;

 private:
  SSLContextPtr tls_;
  std::string serverName_;
  Duration timeout_, keepAlive_;
};

// SOCKS5 through the forward dialer to proxyAddress. Every failure is an
// OpError. The whole dial is bounded by timeout (non-positive: none of its
// own, but the context's deadline still applies).
class SOCKS5Dialer final : public ContextDialer {
 public:
  SOCKS5Dialer(std::shared_ptr<const ContextDialer> forward, std::string proxyAddress,
               std::optional<AuthOptions> auth, Duration timeout)
      : forward_(std::move(forward)), proxyAddress_(std::move(proxyAddress)), auth_(std::move(auth)), timeout_(timeout) {}
  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                  std::string_view address) const override;
  const std::string& ProxyAddress() const { return proxyAddress_; }

 private:
  std::shared_ptr<const ContextDialer> forward_;
  std::string proxyAddress_;
  std::optional<AuthOptions> auth_;
  Duration timeout_;
};

// The code recorded for a dial error ("0" for none).
std::string DialErrorCode(const base::Error& err);

// Times, classifies and logs each dial; failures carry the "downstream"
// error source. One histogram observation per attempted dial.
class InstrumentedDialer final : public ContextDialer {
 public:
  InstrumentedDialer(std::shared_ptr<const ContextDialer> inner, std::string datasourceName,
                     std::string datasourceType, std::shared_ptr<backend::log::Logger> logger = nullptr,
                     metrics::HistogramVec* histogram = nullptr);
  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                  std::string_view address) const override;

 private:
  std::shared_ptr<const ContextDialer> inner_;
  std::string name_, type_;
  std::shared_ptr<backend::log::Logger> logger_;
  metrics::HistogramVec* histogram_;
};

}  // namespace proxy
