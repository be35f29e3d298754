/*
 * Splits URL references into their parts and resolves relative ones against a base by the rules of
 * RFC 3986. resolveURL parses the link, then the base if it is needed, lets ResolveReference pick
 * each part from one or the other, and writes the result with String. Parts keep their percent
 * escapes as they came, and the has flags tell an empty part from an absent one, so "a?" does not
 * turn into "a".
 */
#include "sdk/pluginspec/pluginclient/url_resolve.h"

#include <cctype>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"

namespace pluginclient {

namespace {

// The cast matters: the ctype functions are undefined for negative values, which a plain char may
// hold for non-ASCII bytes.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

base::Error checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // An escape cut off by the end fails too: in "a%4" the sign is at 1, and 1 + 2 reaches the
    // size 3.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      return base::Errorf("invalid URL escape %q", bad);
    }
    // Steps over the two digits; the loop's own increment steps over the sign.
    i += 2;
  }
  return {};
}

base::Error checkAuthority(std::string_view a) {
  for (char c : a)
    if (c == ' ') return base::Errorf("invalid character %q in host name", std::string_view(" "));
  // The port follows the last colon after any IPv6 literal.
  size_t at = a.rfind('@');
  // The last '@' ends the user part, so the colon in "user:pw@host:80" is not taken for the
  // port's.
  std::string_view host = at == std::string_view::npos ? a : a.substr(at + 1);
  size_t close = host.rfind(']');
  if (!host.empty() && host[0] == '[' && close == std::string_view::npos)
    return base::Error::New("missing ']' in host");
  size_t colon = host.rfind(':');
  // In "[::1]:8080" the last colon, at 5, follows the bracket at 4 and starts a port. In "[::1]"
  // it is at 2, inside the address, and there is none. An empty port, as in "host:", passes.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    std::string_view port = host.substr(colon + 1);
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c)))
        return base::Errorf("invalid port %q after host", host.substr(colon));
  }
  return {};
}

// Merges a relative-path reference with the base path (section 5.2.3).
std::string mergePaths(const URLReference& base, std::string_view refPath) {
  if (base.hasAuthority && base.path.empty()) return "/" + std::string(refPath);
  size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(refPath);
  // Everything after the base's last slash is replaced: "/a/b" with "c" gives "/a/c".
  return base.path.substr(0, slash + 1) + std::string(refPath);
}

// Percent-encodes the bytes a URL never carries raw (space, non-ASCII and
// the characters RFC 3986 excludes), so the text can be sent as it is.
std::string escapeUnsafe(std::string_view s) {
  // '%' is not listed, so existing escapes are not encoded twice: "a b%20" becomes "a%20b%20".
  static constexpr std::string_view kUnsafe = " \"<>\\^`{|}";
  return base::PercentEncode(s, [](unsigned char c) { return c < 0x80 && kUnsafe.find(static_cast<char>(c)) == std::string_view::npos; });
}

}  // namespace

std::string URLReference::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority) out += "//" + authority;
  out += escapeUnsafe(path);
  if (hasQuery) out += "?" + escapeUnsafe(query);
  if (hasFragment) out += "#" + escapeUnsafe(fragment);
  return out;
}

base::Result<URLReference> ParseURLReference(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return base::Error::New("invalid control character in URL");
  }
  URLReference ref;
  std::string_view rest = text;
  // Fragment and query first: neither can hold the delimiters before them.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    // Cutting at the first '#' before looking for '?' leaves the question mark of "x#b?c" in the
    // fragment.
    ref.hasFragment = true;
    ref.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    ref.hasQuery = true;
    ref.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // A scheme is the text before the first colon when no '/' comes earlier.
  size_t colon = rest.find(':');
  size_t slash = rest.find('/');
  // "a/b:c" has its slash first and so is a plain path.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    std::string_view scheme = rest.substr(0, colon);
    if (!validScheme(scheme)) {
      if (colon == 0) return base::Error::New("missing protocol scheme");
      return base::Error::New("first path segment in URL cannot contain colon");
    }
    // Schemes are case-insensitive, so they are kept in one form.
    ref.scheme = base::ToLowerASCII(scheme);
    rest = rest.substr(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    ref.hasAuthority = true;
    // Without a slash, end is npos: the whole rest is the authority and the path stays empty.
    ref.authority = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto err = checkAuthority(ref.authority)) return err;
  }
  ref.path = std::string(rest);
  // Checked part by part, so an escape cannot reach across a delimiter: "a%4?1" fails in its path.
  if (auto err = checkEscapes(ref.authority)) return err;
  if (auto err = checkEscapes(ref.path)) return err;
  if (auto err = checkEscapes(ref.query)) return err;
  if (auto err = checkEscapes(ref.fragment)) return err;
  return ref;
}

// Moves the input to the output segment by segment. For "/a/b/../c" the output grows to "/a/b",
// the "/../" cuts it back to "/a", and "/c" makes it "/a/c".
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      // Drops two characters of three, since the remaining slash starts the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t last = out.rfind('/');
      // With nothing left to cut the output stays empty, so "/../x" gives "/x" and cannot climb
      // above the root.
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // A leading slash belongs to its segment, so the search starts behind it. At least one
      // character is taken each time, which ends the loop.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

URLReference ResolveReference(const URLReference& base, const URLReference& ref) {
  URLReference t;
  // A reference with its own scheme takes nothing from the base.
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = RemoveDotSegments(ref.path);
  } else {
    if (ref.hasAuthority) {
      t.hasAuthority = true;
      t.authority = ref.authority;
      t.path = RemoveDotSegments(ref.path);
      t.hasQuery = ref.hasQuery;
      t.query = ref.query;
    } else {
      if (ref.path.empty()) {
        t.path = base.path;
        t.hasQuery = ref.hasQuery || base.hasQuery;
        t.query = ref.hasQuery ? ref.query : base.query;
      } else {
        if (ref.path[0] == '/') {
          t.path = RemoveDotSegments(ref.path);
        } else {
          // With the base path "/a/b/d", "../c" merges to "/a/b/../c" and comes out as "/a/c".
          t.path = RemoveDotSegments(mergePaths(base, ref.path));
        }
        t.hasQuery = ref.hasQuery;
        t.query = ref.query;
      }
      t.hasAuthority = base.hasAuthority;
      t.authority = base.authority;
    }
    t.scheme = base.scheme;
  }
  // The base's fragment is never inherited.
  t.hasFragment = ref.hasFragment;
  t.fragment = ref.fragment;
  return t;
}

// An unparsable link gives an empty string. A relative link comes back unchanged when the base is
// empty, unparsable or itself relative.
std::string resolveURL(std::string_view base, std::string_view link) {
  auto ref = ParseURLReference(link);
  if (!ref.ok()) return {};
  // Decided before the base is parsed, so a bad base does not affect an absolute link. Its dot
  // segments are left in place.
  if (ref->IsAbsolute()) return ref->String();
  if (base.empty()) return std::string(link);
  auto b = ParseURLReference(base);
  if (!b.ok() || !b->IsAbsolute()) return std::string(link);
  return ResolveReference(*b, *ref).String();
}

}  // namespace pluginclient
