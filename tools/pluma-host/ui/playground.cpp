/*
 * Runs the playground's HTTP server on a loopback address and sends each request either to the API
 * handler or to the built-in page files. RunPlayground parses the address, makes an access token,
 * binds the server and prints the URL with the token before it starts serving. The access guard
 * sees a request twice: on its head before the body is read, and again in serve before anything is
 * answered. Answers from both places get the same security headers.
 */
#include "playground.h"

#include <arpa/inet.h>

#include <atomic>
#include <iostream>

#include "page_assets.h"
#include "ui_guard.h"
#include "ui_server.h"

namespace plumahost::ui {

namespace {

// The page loads only its own files and talks only to this server.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Appends without looking for earlier entries, so it should run once per response, and only when
// the response is complete: serve replaces its response by assignment, which would drop headers
// added sooner.
void addCommonHeaders(HttpResponse& r) {
  r.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
}

// The guard comes first, so neither the plugin nor a page file is reached by a refused request.
// Loading the page also sets the token as a cookie, which HttpOnly hides from scripts and
// SameSite=Strict keeps off cross-site requests.
HttpResponse serve(const AccessGuard& guard, const PluginLink& link, const HttpRequest& req) {
  // The prefix includes the closing slash, so "/api" alone is looked up as a page file.
  bool api = req.path.rfind("/api/", 0) == 0;
  std::optional<HttpResponse> refusal = guard.Check(req, api);
  HttpResponse r;
  if (refusal) {
    r = std::move(*refusal);
  } else if (api) {
    r = HandleApi(link, req);
  } else if (const PageAsset* asset = FindPageAsset(req.path == "/" ? "/index.html" : req.path);
             asset && (req.method == "GET" || req.method == "HEAD")) {
    r.contentType = std::string(asset->contentType);
    // HEAD gets the content type but no body; methods other than GET and HEAD end in the 404
    // branch even for an existing file.
    if (req.method == "GET") r.body = std::string(asset->bytes);
    // The page's own files come without the token in their URL.
    if (req.path == "/" || req.path == "/index.html")
      r.headers.emplace_back("Set-Cookie", guard.cookieName() + "=" + guard.token() +
                                               "; Path=/; HttpOnly; SameSite=Strict");
  } else {
    r.status = 404;
    r.contentType = "text/plain; charset=utf-8";
    r.body = "not found\n";
  }
  addCommonHeaders(r);
  return r;
}

}  // namespace

base::Result<std::pair<std::string, int>> ParseListenAddress(const std::string& text) {
  // Splits at the last colon, so any earlier one stays in the host, which then fails the IPv4
  // test.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return base::Error::New("--listen wants HOST:PORT, got \"" + text + "\"");
  std::string host = text.substr(0, colon), portText = text.substr(colon + 1);
  in_addr addr{};
  // inet_pton takes dotted numbers only and resolves no names, so "localhost" is refused.
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1)
    return base::Error::New("--listen host \"" + host + "\" is not an IPv4 address");
  if ((ntohl(addr.s_addr) >> 24) != 127)
    return base::Error::New("--listen host \"" + host + "\" is not a loopback address");
  // The tests for length and digits must precede std::stoi, which would otherwise throw on empty
  // or non-numeric text. Five digits reach 99999 at most, which fits an int, and 65536 is refused
  // by the last test. Port 0 passes and lets the system choose.
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(portText) > 65535)
    return base::Error::New("--listen port \"" + portText + "\" is not a port number");
  return std::make_pair(host, std::stoi(portText));
}

// Gives 2 for a bad address, as a usage error, and 1 when the token or the listening socket cannot
// be had.
int RunPlayground(const PluginLink& link, const std::string& listen, std::ostream& out) {
  auto address = ParseListenAddress(listen);
  if (!address.ok()) {
    std::cerr << "pluma-host: " << address.error().Message() << "\n";
    return 2;
  }
  auto token = NewAccessToken();
  if (!token.ok()) {
    std::cerr << "pluma-host: " << token.error().Message() << "\n";
    return 1;
  }
  auto server = HttpServer::Listen(address->first, address->second);
  if (!server.ok()) {
    std::cerr << "pluma-host: " << server.error().Message() << "\n";
    return 1;
  }
  // Uses the bound server's host and port, not the parsed ones, since the default address has port
  // 0 and the real port is known only after binding. Both callbacks hold the guard by reference,
  // so it must outlive Serve.
  AccessGuard guard(*token, (*server)->host(), (*server)->port());
  // std::endl flushes, so the URL is visible before Serve blocks.
  out << "playground: http://" << (*server)->host() << ":" << (*server)->port() << "/?token=" << *token
      << std::endl;
  // Until pluma-host is stopped: its stop signals end the plugin and the
  // process together.
  std::atomic<bool> never{false};
  // The token is checked on the head alone, before the body is read.
  auto admit = [&](const HttpRequest& head) -> std::optional<HttpResponse> {
    // Must classify paths as serve does. A refusal made here does not pass through serve, so it
    // gets its common headers on the spot.
    auto refusal = guard.Check(head, head.path.rfind("/api/", 0) == 0);
    if (refusal) addCommonHeaders(*refusal);
    return refusal;
  };
  (*server)->Serve([&](const HttpRequest& req) { return serve(guard, link, req); }, never, admit);
  return 0;
}

}  // namespace plumahost::ui
