// Turning a failed libcurl transfer into an error value with the typed
// transport details the error-source classification reads: a URL-level
// error ("Get \"url\": ...") around network operation, system call, DNS,
// TLS, timeout or cancellation causes.
#pragma once

#include <string>
#include <string_view>

#include "backend/httpclient/httpclient.h"
#include "base/error.h"

namespace httpclient {

struct TransferFailure {
  int code = 0;          // CURLcode
  std::string detail;    // curl's error text
  int osErrno = 0;
  std::string remoteAddr;  // "ip:port" when known
  bool connected = false;
  bool overLimit = false;
  int64_t limit = 0;
  std::string limitVariable;  // DoOptions::LimitVariable
  base::Error cancelled;  // the context's error, when it ended the transfer
  bool handshakeTimedOut = false;
  bool headersTooLarge = false;  // beyond kMaxResponseHeaderBytes
  base::Error dialError;  // the proxy's classified dial error, when known
  int socketErrno = 0;    // why the connection's socket could not be made
};

base::Error TransferError(const Request& req, const TransferFailure& f, std::string_view proxyURL);

// The failure of a request for which no descriptor was left (errnum EMFILE
// or ENFILE): "Get \"url\": dial tcp host:port: socket: too many open files
// (the plugin has reached its limit of N open file descriptors)", an error
// of the plugin, never mistaken for a refused connection.
base::Error DescriptorsExhaustedError(const Request& req, int errnum);

// "Get \"url\": cause" with any password in the URL shown as "xxxxx".
base::Error NewURLError(const std::string& op, const std::string& url, const base::Error& cause);

// The URL with the password of its user information replaced by "xxxxx".
std::string RedactURL(std::string_view url);

// The same, with the values of the query parameters named in secretKeys
// (compared after decoding) replaced by "xxxxx" too.
std::string RedactURL(std::string_view url, const std::vector<std::string>& secretKeys);
// Only the values of those query parameters replaced.
std::string MaskQueryValues(std::string_view url, const std::vector<std::string>& secretKeys);
// The request's URL as it may be shown: RedactURL with its secret query keys.
std::string ShownURL(const Request& req);

}  // namespace httpclient
