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
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "json/write.h"

namespace json {

class Document;
class DocumentBuilder;

namespace detail {
// One value: its member key (for a member of an object), its kind and its
// payload. meta packs the kind (bits 0-2), where the key's and the text's
// bytes are (bits 3-4 and 5-6: the parsed text, the decoded buffer or the
// document's own texts), the boolean (bit 7), whether a container's range
// is in the base document (bit 8) and the key length (bits 9-31).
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

  enum Source : uint32_t { kBody = 0, kDecoded = 1, kOwned = 2 };
  static constexpr uint32_t kTrue = 1u << 7, kBaseRange = 1u << 8;
  static constexpr size_t kMaxKeyLen = (size_t{1} << 23) - 1;
  Kind kind() const { return static_cast<Kind>(meta & 7u); }
  uint32_t keyLen() const { return meta >> 9; }
  uint32_t keySource() const { return (meta >> 3) & 3u; }
  uint32_t textSource() const { return (meta >> 5) & 3u; }
  static DocNode of(Kind k) {
    DocNode n;
    n.keyOff = 0;
    n.meta = static_cast<uint32_t>(k);
    n.num = 0;
    return n;
  }
  void setKind(Kind k) { meta = (meta & ~7u) | static_cast<uint32_t>(k); }
  void setKey(uint32_t off, uint32_t len, Source from) {
    keyOff = off;
    meta = (meta & 0x1E7u) | (len << 9) | (static_cast<uint32_t>(from) << 3);
  }
  void setText(uint32_t off, uint32_t len, Source from) {
    setKind(Kind::String);
    text = {off, len};
    meta = (meta & ~(3u << 5)) | (static_cast<uint32_t>(from) << 5);
  }
  void setBool(bool b) {
    setKind(Kind::Bool);
    meta = (meta & ~kTrue) | (b ? kTrue : 0u);
  }
  void setNumber(double d) {
    setKind(Kind::Number);
    num = d;
  }
};
static_assert(sizeof(DocNode) == 16);

// The node array of a document: one heap block (through operator new, so
// that an answer's budget sees it). Blocks of megabytes ask for huge pages:
// a fresh block is faulted in page by page as it fills.
class NodeBlock {
 public:
  NodeBlock() = default;
  ~NodeBlock() { Free(data_); }
  NodeBlock(const NodeBlock&) = delete;
  NodeBlock& operator=(const NodeBlock&) = delete;

  DocNode* data() { return data_; }
  const DocNode* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  void push_back(const DocNode& n) {
    if (size_ == cap_) grow(size_ + 1);
    data_[size_++] = n;
  }
  void append(const DocNode* first, const DocNode* last);
  // Takes a block of cap nodes (from Allocate) whose first size are used.
  void adopt(DocNode* data, size_t size, size_t cap);
  // Gives the block up (to be adopted again): the block is then empty.
  DocNode* release() {
    DocNode* p = data_;
    data_ = nullptr;
    size_ = cap_ = 0;
    return p;
  }

  static DocNode* Allocate(size_t count);
  static void Free(DocNode* p) { ::operator delete(p); }

 private:
  void grow(size_t atLeast);
  DocNode* data_ = nullptr;
  size_t size_ = 0, cap_ = 0;
};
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
  inline const Document* rangeOwner() const;
  const Document* doc_ = nullptr;
  const detail::DocNode* node_ = nullptr;
};

class Document {
 public:
  // Parses the whole text (which must outlive the document). Errors are
  // json::Parse's. Texts of 4 GiB or more are read by the strict reader.
  static base::Result<std::unique_ptr<Document>> Parse(std::string_view text);
  // The document of a value built in code (its texts are copied).
  static std::unique_ptr<Document> FromValue(const Value& v);

  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  DocValue root() const { return DocValue(this, nodes_.data() + root_); }
  // Bytes the document holds beyond the parsed text.
  size_t memoryBytes() const;

  // Node access for readers that walk the document themselves.
  const detail::DocNode* nodes() const { return nodes_.data(); }
  size_t nodeCount() const { return nodes_.size(); }
  // The document a derived document borrows nodes and texts from, or nullptr.
  const Document* base() const { return base_; }
  // For a parsed document: the deepest nesting of arrays and objects, and
  // whether every number is finite, normal or zero, and not -0 (so that
  // the document reads back as itself once written).
  size_t depth() const { return depth_; }
  bool plainNumbers() const { return plainNumbers_; }
  std::string_view textOf(const detail::DocNode& n) const { return {text_[n.textSource()] + n.text.off, n.text.len}; }
  std::string_view keyOf(const detail::DocNode& n) const { return {text_[n.keySource()] + n.keyOff, n.keyLen()}; }

 private:
  Document() = default;
  friend class DocumentBuilder;
  friend class DocumentComposer;
  friend class ElementReader;
  // The parsed text, the decoded texts, the document's own texts (by Source).
  const char* text_[3] = {nullptr, nullptr, nullptr};
  std::unique_ptr<char[]> decoded_;
  size_t decodedBytes_ = 0;
  std::string owned_;
  const Document* base_ = nullptr;
  detail::NodeBlock nodes_;
  size_t root_ = 0;
  size_t depth_ = 0;
  bool plainNumbers_ = false;
};

// Builds a document out of values of a base document and new values (a
// selector's result over the base): a value of the base is taken as its
// node, whose texts and contents stay where they are, so the result costs
// a node per value it adds. The base must outlive the result.
class DocumentComposer {
 public:
  explicit DocumentComposer(const Document* base);
  // Values in document order: a container opens, takes its members or
  // elements (a key first for each member) and closes.
  void key(std::string_view k);
  void beginArray();
  void beginObject();
  void end();
  void null();
  void boolean(bool b);
  void number(double d);
  void string(std::string_view s);
  void borrowed(DocValue v);  // a value of the base
  std::unique_ptr<Document> finish();

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>()(k); }
  };
  void add(detail::DocNode n);
  void open(Kind k);
  std::unique_ptr<Document> doc_;
  std::vector<std::pair<size_t, detail::DocNode>> open_;  // scratch start, node
  std::vector<detail::DocNode> scratch_;
  std::unordered_map<std::string, uint32_t, KeyHash, std::equal_to<>> keys_;  // offsets of keys kept
  detail::DocNode pendingKey_;
  bool haveKey_ = false;
  bool done_ = false;
};

// Reads the elements of a large list one at a time, each as a small
// document of its own that lives until the next read: one node array and
// one builder serve them all, so they stay hot in cache and nothing of the
// whole list is kept. The checks are Document::Parse's.
class ElementReader {
 public:
  ElementReader();
  ~ElementReader();
  ElementReader(const ElementReader&) = delete;
  ElementReader& operator=(const ElementReader&) = delete;
  // The value at the start of text (no white space before it), which sits
  // inside outerDepth arrays and objects of the whole text (they count
  // toward kMaxDepth); text may go on after it. *used: the bytes it took.
  // nullptr when the value is not valid. text must outlive the document.
  const Document* read(std::string_view text, size_t outerDepth, size_t* used);

 private:
  std::unique_ptr<DocumentBuilder> b_;
};

inline std::string_view DocValue::asString() const { return doc_->textOf(*node_); }
inline const Document* DocValue::rangeOwner() const {
  return (node_->meta & detail::DocNode::kBaseRange) ? doc_->base() : doc_;
}
inline DocValue DocValue::at(size_t i) const {
  const Document* d = rangeOwner();
  return DocValue(d, d->nodes() + node_->range.first + i);
}
inline std::string_view DocValue::keyAt(size_t i) const {
  const Document* d = rangeOwner();
  return d->keyOf(d->nodes()[node_->range.first + i]);
}

// Compact JSON text of a document value, with the writer's rules (write.h).
base::Error AppendDocValue(std::string& out, DocValue v, const WriteOptions& opts = {});

}  // namespace json
