// A parsed JSON answer as one immutable, compact document.
//
// Every value is a 16-byte node in one contiguous array; the members of an
// object and the elements of an array are a range of that array, so a
// container is its first index and its count, an element is found by
// index and nothing is allocated per value. Member keys and texts are not
// copied: a node holds the offset and length of the bytes in the parsed
// text, or, for a text with escapes, of its decoded form in a side buffer
// laid out at the same offsets (decoding never lengthens a text). The
// parsed text must therefore outlive the document.
//
// Parsing follows json::Parse: numbers are 64-bit floats ("-0" reads as 0,
// "-0.0" keeps its sign), strings must be valid UTF-8, nesting is bounded
// by kMaxDepth, and for a duplicate key the later value wins at the
// position of the first. Values the code builds itself stay json::Value;
// FromValue turns one into a document when a reader wants one kind only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "json/write.h"

namespace json {

class Document;

namespace detail {
// One value: its member key (for a member of an object), its kind and its
// payload. meta packs the kind (bits 0-2), whether the key and the text
// live in the decoded buffer (bits 3, 4), the boolean (bit 5) and the key
// length (bits 6-31).
struct DocNode {
  uint32_t keyOff;
  uint32_t meta;
  union {
    double num;
    struct {
      uint32_t off, len;
    } text;
    struct {
      uint32_t first, count;
    } range;
  };

  static constexpr uint32_t kKeyDecoded = 1u << 3, kDecoded = 1u << 4, kTrue = 1u << 5;
  static constexpr size_t kMaxKeyLen = (size_t{1} << 26) - 1;
  Kind kind() const { return static_cast<Kind>(meta & 7u); }
  uint32_t keyLen() const { return meta >> 6; }
  static DocNode of(Kind k) {
    DocNode n;
    n.keyOff = 0;
    n.meta = static_cast<uint32_t>(k);
    n.num = 0;
    return n;
  }
  void setKey(uint32_t off, uint32_t len, bool decoded) {
    keyOff = off;
    meta = (meta & 63u) | (len << 6) | (decoded ? kKeyDecoded : 0u);
  }
};
static_assert(sizeof(DocNode) == 16);
}  // namespace detail

// A value of a document: cheap to copy, valid while the document lives.
class DocValue {
 public:
  DocValue() = default;
  DocValue(const Document* d, const detail::DocNode* n) : doc_(d), node_(n) {}

  Kind kind() const { return node_->kind(); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }

  bool asBool() const { return (node_->meta & detail::DocNode::kTrue) != 0; }
  double asNumber() const { return node_->num; }
  inline std::string_view asString() const;
  // Elements or members; 0 for scalars.
  size_t size() const { return isArray() || isObject() ? node_->range.count : 0; }
  // Element i (of an array) or the value of member i (of an object).
  inline DocValue at(size_t i) const;
  // The key of member i of an object.
  inline std::string_view keyAt(size_t i) const;
  // The value of a member; an invalid value (!valid()) when missing.
  DocValue find(std::string_view key) const;
  bool valid() const { return node_ != nullptr; }

  const Document* document() const { return doc_; }
  const detail::DocNode* node() const { return node_; }
  // The generic value (a copy), for code that needs one.
  Value toValue() const;

  friend bool operator==(const DocValue& a, const DocValue& b) { return a.node_ == b.node_; }

 private:
  const Document* doc_ = nullptr;
  const detail::DocNode* node_ = nullptr;
};

class Document {
 public:
  // Parses the whole text (which must outlive the document). Errors are
  // json::Parse's.
  static base::Result<std::unique_ptr<Document>> Parse(std::string_view text);
  // The document of a value built in code (its texts are copied).
  static std::unique_ptr<Document> FromValue(const Value& v);

  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  DocValue root() const { return DocValue(this, &root_); }
  // Bytes the document holds beyond the parsed text.
  size_t memoryBytes() const;

  // Node access for readers that walk the document themselves.
  const detail::DocNode* nodes() const { return nodes_.data(); }
  std::string_view textOf(const detail::DocNode& n) const {
    return {((n.meta & detail::DocNode::kDecoded) ? decoded_.get() : body_) + n.text.off, n.text.len};
  }
  std::string_view keyOf(const detail::DocNode& n) const {
    return {((n.meta & detail::DocNode::kKeyDecoded) ? decoded_.get() : body_) + n.keyOff, n.keyLen()};
  }

 private:
  Document() : root_(detail::DocNode::of(Kind::Null)) {}
  friend class DocumentBuilder;
  const char* body_ = nullptr;
  std::unique_ptr<char[]> decoded_;
  std::string owned_;  // the texts of a document made from a value
  std::vector<detail::DocNode> nodes_;
  detail::DocNode root_;
};

inline std::string_view DocValue::asString() const { return doc_->textOf(*node_); }
inline DocValue DocValue::at(size_t i) const { return DocValue(doc_, doc_->nodes() + node_->range.first + i); }
inline std::string_view DocValue::keyAt(size_t i) const { return doc_->keyOf(doc_->nodes()[node_->range.first + i]); }

// Compact JSON text of a document value, with the writer's rules (write.h).
base::Error AppendDocValue(std::string& out, DocValue v, const WriteOptions& opts = {});

}  // namespace json
