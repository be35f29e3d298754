// The TLS client configuration for the connection to the proxy: the client
// certificate, only the configured roots, TLS 1.3 at least.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "backend/proxy/options.h"
#include "base/result.h"

namespace proxy {

using SSLContextPtr = std::shared_ptr<SSL_CTX>;

// Built from the PEM values when RootCAsVals is set, else from the files.
base::Result<SSLContextPtr> NewProxyTLSContext(const ClientCfg& cfg);

}  // namespace proxy
