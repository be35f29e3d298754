/*
 * Parses XML text into a libxml2 tree and writes it out as JSON text by walking that tree.
 * XmlToJson parses, turns down documents with their own entities, then gives a Converter either
 * the whole document or, one by one, the nodes an XPath expression selects. Converter appends to a
 * single string as it recurses and keeps the first error, which ends the walk. Text written up to
 * an error is unfinished JSON, so the error has to be checked before the string is used.
 */
#include "framing/formats/xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <climits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/answer_budget.h"
#include "base/format.h"
#include "base/strings.h"
#include "json/write.h"

namespace formats {
namespace {

// Deeper than libxml2 lets a document nest; a guard for the recursion.
constexpr int kMaxDepth = 512;
// Up to this many distinct child names are searched linearly; once a 17th group exists, the next
// child element builds the hash index.
constexpr size_t kScanGroups = 16;

void quiet(void*, const char*, ...) {}
void quietStructured(void*, xmlErrorPtr) {}

// libxml2 reports through handlers of the calling thread: keep them silent
// (its messages become our errors, never lines on standard error).
void prepareThread() {
  // Parser setup happens once per process, but the two handlers belong to the calling thread and
  // so are set on each call.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  xmlSetGenericErrorFunc(nullptr, quiet);
  xmlSetStructuredErrorFunc(nullptr, quietStructured);
}

// Frees the tree with its nodes, so node pointers taken from it are valid only while the document
// lives.
struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
struct XPathCtxFree {
  void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); }
};
struct XPathObjFree {
  void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); }
};

// Prefix "atom" and name "link" give "atom:link"; a default namespace has no prefix, so the bare
// name comes back.
std::string qualifiedName(const xmlChar* name, const xmlNs* ns) {
  std::string n = name ? reinterpret_cast<const char*>(name) : "";
  if (ns && ns->prefix) n = std::string(reinterpret_cast<const char*>(ns->prefix)) + ":" + n;
  return n;
}

// The content is a fresh allocation from libxml2 and must be released with xmlFree after copying.
std::string nodeText(const xmlNode* n) {
  xmlChar* s = xmlNodeGetContent(n);
  std::string out = s ? reinterpret_cast<const char*>(s) : "";
  xmlFree(s);
  return out;
}

class Converter {
 public:
  std::string out;
  base::Error err;

  // Gathers text and children in a first pass and writes in a second, since the output form
  // depends on both. For example, <a x="1">t<b/><b>2</b></a> gives
  // {"@x":"1","b":[null,"2"],"#text":"t"}.
  void element(const xmlNode* node, int depth) {
    base::CheckAnswer();
    if (depth > kMaxDepth) {
      fail(base::Errorf("invalid xml: nested deeper than %d levels", kMaxDepth));
      return;
    }
    std::string text;
    // Children by name in order of first appearance; most elements have
    // few distinct child names, so a scan finds the group until an index
    // pays.
    std::vector<std::pair<std::string, std::vector<const xmlNode*>>> groups;
    std::unordered_map<std::string, size_t> index;
    for (const xmlNode* c = node->children; c; c = c->next) {
      switch (c->type) {
        case XML_ELEMENT_NODE: {
          std::string name = qualifiedName(c->name, c->ns);
          // One past the last group stands for "not found" until a search sets a real position.
          size_t at = groups.size();
          if (groups.size() <= kScanGroups) {
            for (size_t i = 0; i < groups.size(); ++i)
              if (groups[i].first == name) at = i;
          } else {
            if (index.empty())
              for (size_t i = 0; i < groups.size(); ++i) index.emplace(groups[i].first, i);
            if (auto it = index.find(name); it != index.end()) at = it->second;
          }
          if (at == groups.size()) {
            // Once built, the index must learn each new name, and before the name is moved into
            // groups below.
            if (!index.empty()) index.emplace(name, at);
            groups.emplace_back(std::move(name), std::vector<const xmlNode*>{});
          }
          groups[at].second.push_back(c);
          break;
        }
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
          // Text pieces around child elements are joined, so "a<b/>c" yields "ac".
          if (c->content) text += reinterpret_cast<const char*>(c->content);
          break;
        case XML_ENTITY_REF_NODE:
          fail(base::Errorf("invalid xml: entity references (&%s;) are not accepted",
                            reinterpret_cast<const char*>(c->name)));
          return;
        default:
          break;  // comments, processing instructions
      }
    }
    std::string_view trimmed = base::TrimASCIISpace(text);
    // Namespace declarations are not in properties, so an element carrying just xmlns still
    // becomes plain text or null.
    if (!node->properties && groups.empty()) {
      if (trimmed.empty()) {
        out += "null";
      } else {
        json::AppendString(out, trimmed);
      }
      return;
    }
    out += '{';
    bool first = true;
    auto key = [&](std::string_view k) {
      if (!first) out += ',';
      first = false;
      json::AppendString(out, k);
      out += ':';
    };
    for (const xmlAttr* a = node->properties; a; a = a->next) {
      // XML names cannot start with "@" or "#", so attribute and "#text" keys never clash with
      // child names.
      key("@" + qualifiedName(a->name, a->ns));
      xmlChar* v = xmlNodeListGetString(node->doc, a->children, 1);
      json::AppendString(out, v ? reinterpret_cast<const char*>(v) : "");
      xmlFree(v);
    }
    for (const auto& [name, nodes] : groups) {
      key(name);
      // A lone child is written bare and repeated ones as a list: "b":"1" against "b":["1","2"].
      if (nodes.size() > 1) out += '[';
      for (size_t i = 0; i < nodes.size() && !err; ++i) {
        if (i) out += ',';
        element(nodes[i], depth + 1);
      }
      // Leaves brackets open on purpose; XmlToJson returns the error instead of this text.
      if (err) return;
      if (nodes.size() > 1) out += ']';
    }
    if (!trimmed.empty()) {
      key("#text");
      json::AppendString(out, trimmed);
    }
    out += '}';
  }

  // A selected element gives its value without its name around it, unlike document(); attributes
  // and text nodes give a JSON string, untrimmed.
  void node(const xmlNode* n) {
    if (n->type == XML_ELEMENT_NODE) {
      element(n, 0);
    } else if (n->type == XML_DOCUMENT_NODE) {
      document(reinterpret_cast<const xmlDoc*>(n));
    } else {
      json::AppendString(out, nodeText(n));
    }
  }

  void document(const xmlDoc* doc) {
    const xmlNode* root = xmlDocGetRootElement(doc);
    if (!root) {
      out += "null";
      return;
    }
    out += '{';
    json::AppendString(out, qualifiedName(root->name, root->ns));
    out += ':';
    element(root, 0);
    out += '}';
  }

 private:
  void fail(base::Error e) {
    // Later errors are dropped, so the caller sees the one that stopped the walk.
    if (!err) err = std::move(e);
  }
};

base::Error parseError(xmlParserCtxt* ctxt) {
  const xmlError* e = xmlCtxtGetLastError(ctxt);
  if (!e || !e->message) return base::Error::New("invalid xml");
  std::string msg(base::TrimASCIISpace(e->message));
  return base::Errorf("invalid xml on line %d: %s", e->line, msg);
}

}  // namespace

base::Result<std::string> XmlToJson(std::string_view text, const XmlOptions& options) {
  // The parser takes the length as an int, so a larger size would not survive the cast below.
  if (text.size() > static_cast<size_t>(INT_MAX)) return base::Error::New("invalid xml: the document is too large");
  prepareThread();
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) throw std::bad_alloc();
  // No XML_PARSE_NOENT (entities stay references), no DTD loading or
  // attribute defaults, no network, and libxml2's default size and depth
  // bounds (no XML_PARSE_HUGE).
  const int flags = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA | XML_PARSE_COMPACT;
  // XML_PARSE_COMPACT forbids changing the tree afterwards; Converter reads it through const
  // pointers.
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr, nullptr, flags));
  if (!doc || !ctxt->wellFormed) return parseError(ctxt.get());
  // A DOCTYPE without entity declarations passes. Checking here also keeps declared entities out
  // of attribute values, where xmlNodeListGetString would expand them.
  if (doc->intSubset && doc->intSubset->entities)
    return base::Error::New("invalid xml: documents that declare entities are not accepted");

  Converter c;
  if (options.rowPath.empty()) {
    c.document(doc.get());
  } else {
    // Declared after doc so that the XPath objects, which point into the tree, are destroyed
    // before it.
    std::unique_ptr<xmlXPathContext, XPathCtxFree> xp(xmlXPathNewContext(doc.get()));
    if (!xp) throw std::bad_alloc();
    std::unique_ptr<xmlXPathObject, XPathObjFree> found(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(options.rowPath.c_str()), xp.get()));
    if (!found) return base::Errorf("invalid xmlRowPath %q", options.rowPath);
    c.out += '[';
    // An empty selection may have no node set at all and gives "[]"; an expression such as
    // count(//item) yields a number and is an error.
    if (found->type == XPATH_NODESET && found->nodesetval) {
      for (int i = 0; i < found->nodesetval->nodeNr && !c.err; ++i) {
        if (i) c.out += ',';
        c.node(found->nodesetval->nodeTab[i]);
      }
    } else if (found->type != XPATH_NODESET) {
      return base::Errorf("xmlRowPath %q selects a value, not nodes", options.rowPath);
    }
    c.out += ']';
  }
  if (c.err) return c.err;
  return std::move(c.out);
}

}  // namespace formats
