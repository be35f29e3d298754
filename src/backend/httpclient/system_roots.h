// The system's trusted roots, read once per HTTP client.
#pragma once

#include <openssl/x509.h>

#include <mutex>

namespace httpclient {

// libcurl caches the roots it reads per multi handle, and a client keeps a
// multi handle per pooled transfer: each new pooled handle would read and
// parse the whole system bundle again (hundreds of milliseconds of CPU
// under concurrency). A client reads them here once, on its first TLS
// connection, and every connection shares the parsed store.
class SystemRoots {
 public:
  SystemRoots() = default;
  ~SystemRoots();
  SystemRoots(const SystemRoots&) = delete;
  SystemRoots& operator=(const SystemRoots&) = delete;

  // The store with the bundle file and the hashed directory libcurl was
  // built to use (as it would load them); null when neither could be read.
  X509_STORE* Get(const char* file, const char* dir);

 private:
  std::once_flag once_;
  X509_STORE* store_ = nullptr;
};

}  // namespace httpclient
