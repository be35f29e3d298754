/*
 * Tells whether PEM text holds usable certificates, or a certificate with its matching private
 * key, by parsing it with OpenSSL from memory and keeping nothing but the yes or no.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "backend/httpclient/httpclient.h"

namespace httpclient {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The BIO reads pem's bytes in place, without a copy, so the text must outlive it.
std::unique_ptr<BIO, BioFree> memBio(std::string_view pem) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

}  // namespace

bool ValidCertificatesPEM(std::string_view pem) {
  if (pem.empty()) return false;
  auto bio = memBio(pem);
  if (!bio) return false;
  int count = 0;
  while (true) {
    // Each read resumes where the last one stopped; running out of input also yields null, so two
    // certificates end the loop with count 2.
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    ++count;
  }
  // That final null read leaves an error in the thread's queue, where later OpenSSL calls could
  // mistake it for their own.
  ERR_clear_error();
  return count > 0;
}

bool ValidKeyPairPEM(std::string_view certPem, std::string_view keyPem) {
  if (certPem.empty() || keyPem.empty()) return false;
  auto cbio = memBio(certPem);
  auto kbio = memBio(keyPem);
  if (!cbio || !kbio) return false;
  // Only the first certificate is read, so in a chain the key must belong to that one.
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
  // An empty passphrase callback keeps OpenSSL from prompting on a terminal.
  auto noPass = [](char*, int, int, void*) -> int { return 0; };
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, noPass, nullptr));
  bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace httpclient
