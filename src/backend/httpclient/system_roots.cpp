#include "backend/httpclient/system_roots.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <system_error>

namespace httpclient {

SystemRoots::~SystemRoots() {
  if (store_) X509_STORE_free(store_);
}

X509_STORE* SystemRoots::Get(const char* file, const char* dir) {
  std::call_once(once_, [&] {
    X509_STORE* s = X509_STORE_new();
    if (!s) return;
    bool loaded = false;
    if (file && *file) loaded = X509_STORE_load_file(s, file) == 1;
    // The directory is looked up by subject hash at verification time
    // (adding it succeeds whether or not it exists).
    std::error_code ec;
    if (dir && *dir && std::filesystem::is_directory(dir, ec))
      loaded = X509_STORE_load_path(s, dir) == 1 || loaded;
    ERR_clear_error();
    if (!loaded) {
      X509_STORE_free(s);
      return;
    }
    // As libcurl sets up its own stores: a trusted intermediate ends the chain.
    X509_STORE_set_flags(s, X509_V_FLAG_PARTIAL_CHAIN);
    store_ = s;
  });
  return store_;
}

}  // namespace httpclient
