// Certificates in memory for the host's automatic mutual TLS: self-signed
// ones made for both ends (an ECDSA P-256 key and a certificate for
// "localhost", common name and DNS name, that is its own CA), and the
// certificates a peer sends, re-encoded.
//
//   auto c = tls::NewSelfSigned({.keyUsage = "critical,digitalSignature,keyCertSign",
//                                .extKeyUsage = "clientAuth,serverAuth", .lifetimeSeconds = 3600});
#pragma once

#include <string>

#include "base/result.h"

namespace tls {

struct SelfSignedOptions {
  std::string keyUsage;     // X509v3 keyUsage value, e.g. "critical,digitalSignature"
  std::string extKeyUsage;  // X509v3 extendedKeyUsage value, e.g. "serverAuth,clientAuth"
  long backdateSeconds = 30;  // valid from this long before now (clock skew)
  long lifetimeSeconds = 3600;  // valid until this long after now
  long serial = 0;  // 0: a random positive 128-bit serial
};

struct SelfSignedCertificate {
  std::string certPEM;
  std::string keyPEM;
  std::string der;  // the certificate in DER
};

base::Result<SelfSignedCertificate> NewSelfSigned(const SelfSignedOptions& options);

// The PEM certificates in text that parse (re-encoded), or empty when none does.
std::string ParseCertificatePool(const std::string& pemText);

}  // namespace tls
