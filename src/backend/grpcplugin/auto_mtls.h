// Automatic mutual TLS with the host: a fresh self-signed certificate for
// the server, and the host's certificates as the only trusted clients.
#pragma once

#include <string>

#include "base/result.h"

namespace grpcplugin {

struct ServerCertificate {
  std::string certPEM;
  std::string keyPEM;
  std::string derBase64;  // standard base64 without padding, for the handshake
};

// ECDSA key; common and DNS name "localhost"; valid from 30 s before now
// for 262800 hours; server and client authentication; usable as a CA;
// random 128-bit serial.
base::Result<ServerCertificate> GenerateServerCertificate();

// The host's certificates are read with tls::ParseCertificatePool.

}  // namespace grpcplugin
