/*
 * Turns a ClientCfg into an OpenSSL client context. NewProxyTLSContext picks one source, PEM
 * values or files, and from it fills a root store and two PEM texts, client certificate and key.
 * loadKeyPair parses those texts and checks that they belong together before the SSL_CTX is
 * created and filled. A failure on the way returns an error instead of a context, and the smart
 * pointers free what was built. The helpers share OpenSSL's per-thread error queue and clear it
 * around their calls, so that no stale entry is taken for a later failure.
 */
#include "backend/proxy/tls_config.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "backend/proxy/conn.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"

namespace proxy {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// d2i_X509 moves p past the bytes it consumed. If p stops short of the end, there is data after
// the certificate and the block counts as malformed: with 902 bytes holding a 900-byte
// certificate, p stops at 900 and the result is null.
X509Ptr parseCert(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    x = nullptr;
  }
  return X509Ptr(x, X509_free);
}

std::string typeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) out += (i ? " " : "") + types[i];
  return out + "]";
}

// The entry must start with a certificate block.
bool startsWithCertificate(std::string_view pem) {
  // Only the first decoded block counts: a key followed by a certificate is refused here, although
  // appendCerts would find the certificate.
  auto b = base::DecodePEM(pem);
  return b && b->type == "CERTIFICATE";
}

// Adds every parsable certificate of pem; false when none was added.
bool appendCerts(X509_STORE* store, std::string_view pem) {
  bool any = false;
  for (const auto& b : base::DecodeAllPEM(pem)) {
    if (b.type != "CERTIFICATE") continue;
    X509Ptr x = parseCert(b.der);
    if (!x) continue;
    // Empties the queue so that the peek below can only see an error of this add.
    ERR_clear_error();
    // The store takes its own reference, so x may be released at the end of the iteration.
    if (X509_STORE_add_cert(store, x.get()) == 1) {
      any = true;
    } else {
      // A duplicate of a certificate already trusted is not a failure.
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) == X509_R_CERT_ALREADY_IN_HASH_TABLE) any = true;
    }
    ERR_clear_error();
  }
  return any;
}

// loadKeyPair hands this out only with a non-empty chain and a key that matches chain.front().
struct KeyPair {
  std::vector<X509Ptr> chain;  // leaf first
  KeyPtr key{nullptr, EVP_PKEY_free};
};

// Certificate blocks form the chain in input order; other types are only remembered for the error
// texts. One malformed certificate fails the whole pair, while appendCerts skips it.
base::Result<KeyPair> loadKeyPair(std::string_view certPEM, std::string_view keyPEM) {
  KeyPair kp;
  std::vector<std::string> skipped;
  auto certBlocks = base::DecodeAllPEM(certPEM);
  for (const auto& b : certBlocks) {
    if (b.type == "CERTIFICATE") {
      X509Ptr x = parseCert(b.der);
      if (!x) return base::Error::New("x509: malformed certificate");
      kp.chain.push_back(std::move(x));
    } else {
      skipped.push_back(b.type);
    }
  }
  if (kp.chain.empty()) {
    if (certBlocks.empty()) return base::Error::New("tls: failed to find any PEM data in certificate input");
    for (const auto& t : skipped)
      if (t.ends_with("PRIVATE KEY"))
        return base::Error::New(
            "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may have been switched");
    return base::Errorf(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the following types: %s",
        typeList(skipped));
  }

  skipped.clear();
  auto keyBlocks = base::DecodeAllPEM(keyPEM);
  const base::PEMBlock* keyBlock = nullptr;
  for (const auto& b : keyBlocks) {
    // The suffix also admits typed labels such as "RSA PRIVATE KEY" and "EC PRIVATE KEY". The
    // first match wins and later keys are ignored.
    if (b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY")) {
      // Points into keyBlocks, which must stay unchanged until the key is parsed.
      keyBlock = &b;
      break;
    }
    skipped.push_back(b.type);
  }
  if (!keyBlock) {
    if (keyBlocks.empty()) return base::Error::New("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE")
      return base::Error::New("tls: found a certificate rather than a key in the PEM for the private key");
    return base::Errorf(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks of the following types: %s",
        typeList(skipped));
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(keyBlock->der.data());
  ERR_clear_error();
  // The key type is detected from the DER itself, so the PEM label plays no further part.
  // Detection can leave errors queued even when it succeeds, hence the clearing right after.
  kp.key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyBlock->der.size())));
  ERR_clear_error();
  if (!kp.key) return base::Error::New("tls: failed to parse private key");
  // Compares against the first certificate only, so the leaf must precede its intermediates in the
  // input.
  if (X509_check_private_key(kp.chain.front().get(), kp.key.get()) != 1) {
    ERR_clear_error();
    return base::Error::New("tls: private key does not match public key");
  }
  return kp;
}

}  // namespace

base::Result<SSLContextPtr> NewProxyTLSContext(const ClientCfg& cfg) {
  X509_STORE* rawStore = X509_STORE_new();
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(rawStore, X509_STORE_free);
  std::string certPEM, keyPEM;

  // RootCAsVals alone decides the source: once it is set, the client pair comes from the values
  // too, and the paths are not read.
  if (!cfg.RootCAsVals.empty()) {
    for (const auto& pem : cfg.RootCAsVals) {
      if (!startsWithCertificate(pem)) return base::Error::New("root ca is invalid");
      if (!appendCerts(store.get(), pem)) return base::Error::New("failed to append CA certificate to pool");
    }
    certPEM = cfg.ClientCertVal;
    keyPEM = cfg.ClientKeyVal;
  } else if (!cfg.RootCAs.empty()) {
    for (const auto& path : cfg.RootCAs) {
      auto pem = base::ReadFile(path);
      if (!pem.ok()) return pem.error();
      if (!startsWithCertificate(*pem)) return base::Error::New("root ca is invalid");
      if (!appendCerts(store.get(), *pem)) return base::Errorf("failed to append CA certificate %s", path);
    }
    auto c = base::ReadFile(cfg.ClientCert);
    if (!c.ok()) return c.error();
    auto k = base::ReadFile(cfg.ClientKey);
    if (!k.ok()) return k.error();
    certPEM = std::move(*c);
    keyPEM = std::move(*k);
  } else {
    return base::Error::New("one or more root ca are required");
  }

  // The client pair is mandatory: input without a certificate or key block ends here.
  auto kp = loadKeyPair(certPEM, keyPEM);
  if (!kp.ok()) return kp.error();

  ERR_clear_error();
  SSLContextPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return base::Error::New("tls: unable to create a client context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // With the first option, a peer that closes TCP without a TLS close_notify reads as a normal end
  // of stream instead of an error.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_cert_store(ctx.get(), store.release());  // the context owns it now: only these roots
  // The certificate goes first so that setting the key can be checked against it. The context
  // takes its own references, so kp may be freed on return.
  if (SSL_CTX_use_certificate(ctx.get(), kp->chain.front().get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), kp->key.get()) != 1) {
    ERR_clear_error();
    return base::Error::New("tls: private key does not match public key");
  }
  // Index 0 is the leaf set above, so a chain of three adds 1 and 2. The add1 form takes its own
  // reference and leaves kp's ownership intact.
  for (size_t i = 1; i < kp->chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx.get(), kp->chain[i].get());
  ERR_clear_error();
  return ctx;
}

}  // namespace proxy
