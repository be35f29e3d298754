/*
 * Matches request paths against registered patterns segment by segment and calls the handler of
 * the first route that fits both path and method. Handle splits a pattern once and stores its
 * segments; ServeHTTP splits the request path the same way and tries the routes in the order they
 * were added, so that order decides between overlapping patterns. If the path fits but no method
 * does, the answer is 405 with the permitted methods, otherwise 404.
 */
#include "sdk/pluginspec/pluginclient/router.h"

#include <algorithm>
#include <set>

#include "base/encoding.h"

namespace pluginclient {

namespace {

// "/a/b" -> {"a", "b"}; "/" -> {""}.
std::vector<std::string_view> splitPath(std::string_view path) {
  // Only one leading slash is dropped, so a trailing one counts: "/a/" gives {"a", ""} and does
  // not match "/a".
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Percent-decodes a segment; a malformed escape keeps the text as it is.
std::string unescapeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the segment: "%2F" becomes "/", whereas "%2" is malformed.
    // Decoding happens after the split, so a decoded slash stays within its parameter.
    int hi = i + 2 < s.size() ? base::HexDigitValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? base::HexDigitValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::string(s);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool isNamed(const std::string& seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

void WritePlainError(httpadapter::ResponseWriter& w, int code, std::string_view message) {
  backend::HTTPHeader& h = w.Header();
  h["Content-Type"] = {"text/plain; charset=utf-8"};
  h["X-Content-Type-Options"] = {"nosniff"};
  w.WriteHeader(code);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

void Router::Handle(std::string method, std::string_view pattern, RouteHandler handler) {
  Route r;
  r.method = std::move(method);
  // The segments are views into pattern, so the route stores copies.
  for (auto seg : splitPath(pattern)) r.segments.emplace_back(seg);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

bool Router::match(const Route& route, const std::vector<std::string_view>& path, RouteParams& params) {
  if (route.segments.size() != path.size()) return false;
  RouteParams found;
  for (size_t i = 0; i < path.size(); ++i) {
    const std::string& seg = route.segments[i];
    if (isNamed(seg)) {
      if (path[i].empty()) return false;
      found[seg.substr(1, seg.size() - 2)] = unescapeSegment(path[i]);
    } else if (seg != path[i]) {
      return false;
    }
  }
  // Filled only on a full match; a route that fails halfway leaves params untouched.
  params = std::move(found);
  return true;
}

void Router::ServeHTTP(httpadapter::ResponseWriter& w, const httpadapter::Request& r) {
  std::string_view path = r.Path.empty() ? std::string_view("/") : std::string_view(r.Path);
  auto segments = splitPath(path);
  // HEAD runs the GET handler, which is why Allow lists HEAD wherever it lists GET.
  const std::string method = r.Method == "HEAD" ? std::string("GET") : r.Method;
  std::set<std::string> allowed;
  for (const Route& route : routes_) {
    RouteParams params;
    if (!match(route, segments, params)) continue;
    if (route.method == method) {
      route.handler(w, r, params);
      return;
    }
    allowed.insert(route.method);
    if (route.method == "GET") allowed.insert("HEAD");
  }
  if (allowed.empty()) return WritePlainError(w, 404, "404 page not found");
  std::string allow;
  for (const auto& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  w.Header()["Allow"] = {allow};
  WritePlainError(w, 405, "Method Not Allowed");
}

}  // namespace pluginclient
