/*
 * Builds self-signed X.509 certificates with OpenSSL and rewrites PEM certificates received from
 * elsewhere. NewSelfSigned fills one certificate step by step, signs it with a fresh key once
 * nothing more will change, and copies certificate and key into plain strings. No OpenSSL object
 * leaves these functions, and no state is kept between calls.
 */
#include "backend/tls/certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace tls {

namespace {

// Makes an OpenSSL free function part of the pointer's type, so each early return below releases
// what was built so far.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Copies by length, because the BIO's buffer has no terminating NUL and is freed with the BIO.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The certificate is passed as both issuer and subject because it signs itself. A value OpenSSL
// cannot parse gives false.
bool addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not that worked.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool setSerial(X509* cert, long serial) {
  if (serial != 0) return ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) == 1;
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7F;  // a positive serial
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  return ok;
}

}  // namespace

base::Result<SelfSignedCertificate> NewSelfSigned(const SelfSignedOptions& options) {
  auto fail = [](const char* what) { return base::Error::New(std::string("certificate: ") + what); };
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return fail("key generation failed");
  Cert cert(X509_new());
  if (!cert) return fail("allocation failed");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  if (!setSerial(cert.get(), options.serial)) return fail("no randomness for the serial number");
  // Both ends are relative to now: the defaults of 30 and 3600 give a window of 3630 seconds.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -options.backdateSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), options.lifetimeSeconds);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Copies the name, so the common name must be in it by now.
  X509_set_issuer_name(cert.get(), name);
  if (!addExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(cert.get(), NID_key_usage, options.keyUsage.c_str()) ||
      !addExt(cert.get(), NID_ext_key_usage, options.extKeyUsage.c_str()) ||
      !addExt(cert.get(), NID_subject_alt_name, "DNS:localhost"))
    return fail("extensions could not be set");
  // The signature covers all fields set above; a later change would invalidate it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return fail("signing failed");

  SelfSignedCertificate out;
  Bio certBio(BIO_new(BIO_s_mem()));
  Bio keyBio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("encoding failed");
  out.certPEM = bioText(certBio.get());
  out.keyPEM = bioText(keyBio.get());
  // A null der makes i2d_X509 allocate the buffer, which is then ours to free.
  unsigned char* der = nullptr;
  int derLen = i2d_X509(cert.get(), &der);
  if (derLen <= 0) return fail("DER encoding failed");
  out.der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(derLen));
  OPENSSL_free(der);
  return out;
}

std::string ParseCertificatePool(const std::string& pemText) {
  Bio in(BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())));
  Bio out(BIO_new(BIO_s_mem()));
  int count = 0;
  while (true) {
    // Null means the end of the input or a certificate that does not parse; either ends the loop,
    // keeping those read before.
    X509* c = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
    if (!c) break;
    if (PEM_write_bio_X509(out.get(), c) == 1) count++;
    X509_free(c);
  }
  return count > 0 ? bioText(out.get()) : std::string();
}

}  // namespace tls
