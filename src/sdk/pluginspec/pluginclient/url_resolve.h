// URL references (RFC 3986): splitting into components, checking them the
// way a request URL must be valid, and resolving a relative reference
// against a base URL (section 5.2).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace pluginclient {

struct URLReference {
  std::string scheme;  // lower case; empty for a relative reference
  bool hasAuthority = false;
  std::string authority;
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;

  bool IsAbsolute() const { return !scheme.empty(); }
  // The reference written back: components as parsed, the scheme in lower
  // case, bytes a URL never carries raw (space, non-ASCII, "<>\^`{|}) in
  // path, query and fragment percent-encoded.
  std::string String() const;
};

// Splits text into its components. Fails on control characters, malformed
// percent escapes, a bad scheme followed by a colon in the first path
// segment, and an authority with spaces or a non-numeric port.
base::Result<URLReference> ParseURLReference(std::string_view text);

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view path);

// RFC 3986 section 5.2.2 (strict: a reference with a scheme is absolute).
URLReference ResolveReference(const URLReference& base, const URLReference& ref);

// A link as a request URL: "" when the link does not parse; an absolute
// link in normal form; a relative one resolved against base, or returned
// as it is when there is no usable base.
std::string resolveURL(std::string_view base, std::string_view link);

}  // namespace pluginclient
