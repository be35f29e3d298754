// XML answers turned into the JSON text of the same value model JSON
// answers have, so that dot paths and JSONata selectors work unchanged:
//   - the document is an object with one member, the root element;
//   - an element with attributes or child elements is an object: each
//     attribute as "@name", each child by its name (children of the same
//     name as a list, in document order), its own text as "#text";
//   - an element with neither is its text (surrounding white space
//     trimmed), or null when it has none.
// Names keep their namespace prefix ("atom:link"). Values are text: field
// overrides type them.
//
// libxml2 parses without the network, without loading DTDs and without
// substituting entities; a document that references an entity of its own
// fails, and so does one nested deeper than libxml2's bound (256 levels)
// or with a single text beyond its bound (10 MB). The body itself is
// bounded by the response cap.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace formats {

struct XmlOptions {
  // An XPath expression ("/rss/channel/item", "//entry"): the answer is the
  // list of the nodes it selects, one row each, rather than the document.
  std::string rowPath;
};

base::Result<std::string> XmlToJson(std::string_view text, const XmlOptions& options);

}  // namespace formats
