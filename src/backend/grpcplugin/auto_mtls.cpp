/*
 * Makes one self-signed certificate in the two forms the serve loop needs: PEM for the server's
 * credentials, DER text for the handshake line.
 */
#include "backend/grpcplugin/auto_mtls.h"

#include "backend/tls/certificates.h"
#include "base/encoding.h"

namespace grpcplugin {

base::Result<ServerCertificate> GenerateServerCertificate() {
  // 262800 hours are 10950 days, or 30 years of 365 days.
  auto made = tls::NewSelfSigned({.keyUsage = "critical,digitalSignature,keyEncipherment,keyCertSign",
                                  .extKeyUsage = "serverAuth,clientAuth",
                                  .backdateSeconds = 30,
                                  .lifetimeSeconds = 262800L * 3600L});
  if (!made.ok()) return made.error();
  return ServerCertificate{made->certPEM, made->keyPEM, base::Base64Encode(made->der, false)};
}

}  // namespace grpcplugin
