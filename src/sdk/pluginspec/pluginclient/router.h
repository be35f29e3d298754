// A small HTTP router for the editor routes: exact method and path
// patterns whose segments in braces ("{query_id}") match any one non-empty
// path segment and name it. HEAD is served like GET. A path no route knows
// answers 404; a path known only under other methods answers 405 with an
// Allow header naming them.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/resource/httpadapter/http.h"

namespace pluginclient {

// Named path segments of a match, percent-decoded.
using RouteParams = std::map<std::string, std::string, std::less<>>;
using RouteHandler =
    std::function<void(httpadapter::ResponseWriter&, const httpadapter::Request&, const RouteParams&)>;

class Router final : public httpadapter::Handler {
 public:
  // Registers a handler; the first registered route that matches wins.
  void Handle(std::string method, std::string_view pattern, RouteHandler handler);
  void ServeHTTP(httpadapter::ResponseWriter& w, const httpadapter::Request& r) override;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" for a named segment
    RouteHandler handler;
  };
  static bool match(const Route& route, const std::vector<std::string_view>& path, RouteParams& params);
  std::vector<Route> routes_;
};

// A plain-text error answer: the message and a line feed, with the
// content type "text/plain; charset=utf-8" and "nosniff".
void WritePlainError(httpadapter::ResponseWriter& w, int code, std::string_view message);

}  // namespace pluginclient
