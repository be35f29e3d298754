/*
 * Reads and edits HTTP headers in two containers: a flat string map with prefixed keys and a map
 * of value lists. Lookups and deletions compare names through CanonicalHeaderKey, so letter case
 * does not matter for valid names. The setters store the name exactly as given, and the readers
 * build a fresh map with canonical names, leaving the input untouched.
 */
#include "backend/http_header.h"

namespace backend {

namespace {

// Plain ASCII ranges keep the result independent of the locale.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    // One character outside the set, such as a space, leaves the whole name as it was, so such
    // names match only in their exact spelling.
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only '-' starts a new word: "x-id-token" becomes "X-Id-Token", while "http_x-foo" becomes
    // "Http_x-Foo".
    upper = c == '-';
  }
  return out;
}

void SetHTTPHeader(StringMap& headers, std::string_view name, std::string_view value) {
  headers[std::string(kHTTPHeaderPrefix) + std::string(name)] = std::string(value);
}

HTTPHeader GetHTTPHeaders(const StringMap& headers) {
  HTTPHeader out;
  for (const auto& [k, v] : headers) {
    std::string canon = CanonicalHeaderKey(k);
    if (canon == "Authorization" || canon == "X-Id-Token" || canon == "Cookie") {
      // Map order visits "Authorization" before "http_Authorization", so if both exist the
      // prefixed value replaces this one.
      out[canon] = {v};
    } else if (k.size() > kHTTPHeaderPrefix.size() && k.compare(0, kHTTPHeaderPrefix.size(), kHTTPHeaderPrefix) == 0) {
      // The prefix is matched case-sensitively, and a bare "http_" key is skipped because it
      // leaves no name.
      out[CanonicalHeaderKey(std::string_view(k).substr(kHTTPHeaderPrefix.size()))] = {v};
    }
  }
  return out;
}

std::string GetHTTPHeader(const StringMap& headers, std::string_view name) {
  auto all = GetHTTPHeaders(headers);
  auto it = all.find(CanonicalHeaderKey(name));
  // An absent header and an empty value both give "".
  if (it == all.end() || it->second.empty()) return "";
  return it->second.front();
}

void DeleteHTTPHeader(StringMap& headers, std::string_view name) {
  std::string canon = CanonicalHeaderKey(name);
  // The prefixed form is canonicalised as a whole, because the stored key goes through the same
  // function: "http_X-Foo" and "http_x-foo" both become "Http_x-Foo".
  std::string prefixed = CanonicalHeaderKey(std::string(kHTTPHeaderPrefix) + std::string(name));
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    std::string k = CanonicalHeaderKey(it->first);
    if (k == canon || k == prefixed) {
      headers.erase(it);
      // Returning at once also avoids using the iterator that erase has just invalidated.
      return;
    }
  }
}

void SetHTTPHeader(HTTPHeader& headers, std::string_view name, std::string_view value) {
  headers[std::string(name)] = {std::string(value)};
}

HTTPHeader GetHTTPHeaders(const HTTPHeader& headers) {
  HTTPHeader out;
  for (const auto& [k, vs] : headers) {
    auto& dst = out[CanonicalHeaderKey(k)];
    // Appends, so names differing only in case merge: "X-A": {1} and "x-a": {2} give "X-A": {1,
    // 2}.
    dst.insert(dst.end(), vs.begin(), vs.end());
  }
  return out;
}

std::string GetHTTPHeader(const HTTPHeader& headers, std::string_view name) {
  auto all = GetHTTPHeaders(headers);
  auto it = all.find(CanonicalHeaderKey(name));
  if (it == all.end() || it->second.empty()) return "";
  // Further values of the header are ignored.
  return it->second.front();
}

void DeleteHTTPHeader(HTTPHeader& headers, std::string_view name) {
  std::string canon = CanonicalHeaderKey(name);
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (CanonicalHeaderKey(it->first) == canon) {
      headers.erase(it);
      return;
    }
  }
}

}  // namespace backend
