#include "json/document.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "base/answer_budget.h"
#include "json/escape_scan.h"
#include "json/parse.h"
#include "json/reader.h"

namespace json {

using detail::DocNode;
using detail::NodeBlock;

namespace {

constexpr size_t kPage = 4096;
// From this size on a node block asks for transparent huge pages.
constexpr size_t kHugeFrom = size_t{4} << 20;

// Copies a node as two words: a node is built field by field, and one
// 16-byte load right after those stores would wait for them to retire.
inline void putNode(DocNode* to, const DocNode& n) {
  uint64_t w[2];
  std::memcpy(w, &n, sizeof w);
  std::memcpy(static_cast<void*>(to), w, sizeof w);
}

// Page-aligned [first, last) inside [p, p + bytes), or an empty range.
std::pair<char*, size_t> innerPages(void* p, size_t bytes) {
  auto a = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  auto b = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kPage - 1);
  if (b <= a) return {nullptr, 0};
  return {reinterpret_cast<char*>(a), b - a};
}

// Nodes a large block's front or back is made present ahead of its use.
constexpr size_t kAhead = (size_t{2} << 20) / sizeof(DocNode);

}  // namespace

namespace detail {

DocNode* NodeBlock::Allocate(size_t count) {
  const size_t bytes = std::max<size_t>(count, 1) * sizeof(DocNode);
  // Large blocks ask for huge pages in operator new.
  return static_cast<DocNode*>(::operator new(bytes));
}

void NodeBlock::grow(size_t atLeast) {
  const size_t cap = std::max({atLeast, cap_ + cap_ / 2, size_t{16}});
  DocNode* p = Allocate(cap);
  if (size_) std::memcpy(static_cast<void*>(p), data_, size_ * sizeof(DocNode));
  Free(data_);
  data_ = p;
  cap_ = cap;
}

void NodeBlock::append(const DocNode* first, const DocNode* last) {
  const auto n = static_cast<size_t>(last - first);
  if (size_ + n > cap_) grow(size_ + n);
  if (n) std::memcpy(static_cast<void*>(data_ + size_), first, n * sizeof(DocNode));
  size_ += n;
}

void NodeBlock::adopt(DocNode* data, size_t size, size_t cap) {
  Free(data_);
  data_ = data;
  size_ = size;
  cap_ = cap;
}

}  // namespace detail

// Builds a document in one pass over the text. Nodes live in one block:
// finished ranges fill it from the front, and the children of the open
// containers stack up from its back (newest lowest). When a container
// closes its children move, as one range, to the front (so ranges appear
// children first, the root last). Front and back together never hold more
// nodes than the text has values, so the block, sized for a typical density,
// is mostly the only allocation besides the document; a denser text grows
// it by what the share read so far predicts.
class DocumentBuilder {
 public:
  static base::Result<std::unique_ptr<Document>> parse(std::string_view text);
  static std::unique_ptr<Document> fromValue(const Value& v);

  ~DocumentBuilder() { NodeBlock::Free(block_); }
  DocumentBuilder(const DocumentBuilder&) = delete;
  DocumentBuilder& operator=(const DocumentBuilder&) = delete;

 private:
  struct Open {
    DocNode self;          // this container's node, key already set
    uint64_t keyBits = 0;  // a filter of the keys seen: most members need no search
    uint32_t base = 0;     // the stacked children when it opened
    // Objects in a list mostly repeat their predecessor's keys in order: as
    // long as they do, no key can repeat and nothing is searched.
    uint32_t shapeFirst = 0, shapeCount = 0;      // the keys it follows
    uint32_t lastObjFirst = 0, lastObjCount = 0;  // the last object closed in it
    bool followsShape = false;
    bool isObject = false;
    std::unique_ptr<std::unordered_map<std::string_view, uint32_t>> keys;  // for large objects
  };
  static constexpr size_t kShallow = 16;  // open containers kept without an allocation

  explicit DocumentBuilder(std::string_view text) : text_(text), cursor_(text), doc_(new Document) {
    doc_->text_[DocNode::kBody] = text.data();
  }
  bool run();
  bool readElement(std::string_view text, size_t outerDepth, size_t* used);
  const char* readString(const char* p, uint32_t* off, uint32_t* len, bool* decoded);
  const char* readEscaped(const char* p, uint32_t* len);
  const char* readNumber(const char* p, double* out);
  uint64_t keyBit(const DocNode& n) const;
  bool sameKey(const DocNode& a, const DocNode& b) const;
  template <bool CheckKeys>
  void place(const DocNode& n);
  void startKeyIndex(Open& o, std::string_view key);
  void open(DocNode self, bool isObject);
  template <bool CheckKeys>
  void close();
  void reserve(size_t nodes, size_t consumed);
  void populate(size_t first, size_t count);
  void frontAhead(size_t end) {
    if (end > frontReady_) {
      const size_t from = frontReady_;
      frontReady_ = end + kAhead;
      populate(from, std::min(end + kAhead, cap_) - from);
    }
  }
  void backAhead() {
    if (stacked_ >= backReady_) {
      const size_t n = std::min(kAhead, cap_ - backReady_), from = cap_ - backReady_ - n;
      backReady_ += kAhead;
      populate(from, n);
    }
  }
  void ensure(size_t more) {
    if (used_ + stacked_ + more > cap_) reserve(used_ + stacked_ + more, consumed_);
  }
  DocNode& stackedAt(size_t k) { return block_[cap_ - 1 - k]; }
  Open& top() { return depth_ <= kShallow ? shallow_[depth_ - 1] : deep_.back(); }
  // parsed: the depth and the numbers' kind are known (a parsed text).
  std::unique_ptr<Document> finish(bool parsed);

  std::string_view text_;
  detail::Cursor cursor_;
  std::unique_ptr<Document> doc_;
  DocNode* block_ = nullptr;
  size_t cap_ = 0, used_ = 0, stacked_ = 0;
  size_t consumed_ = 0;  // bytes read so far (as of the last value placed)
  // A large block is made present in steps ahead of the front and the back
  // (one call instead of a fault per page); small blocks start at "ready".
  size_t frontReady_ = 0, backReady_ = 0;
  Open shallow_[kShallow];
  std::vector<Open> deep_;
  size_t depth_ = 0;
  size_t maxDepth_ = 0;
  std::string decodeScratch_;
  bool plain_ = true;  // every number read is plain (see Document::plainNumbers)
  // For ElementReader: containers around the value, whether the text may go
  // on after it, and where the value ended.
  size_t outerDepth_ = 0;
  bool prefix_ = false;
  size_t endAt_ = 0;
  friend class ElementReader;
};

// Grows the block to at least `nodes`, estimating the whole text's need from
// the share of it read.
void DocumentBuilder::reserve(size_t nodes, size_t consumed) {
  size_t cap = std::max(nodes + 16, cap_ + cap_ / 2);
  if (consumed > 0 && consumed >= text_.size() / 64 && consumed < text_.size()) {
    const double share = double(text_.size()) / double(consumed);
    cap = std::max(cap, static_cast<size_t>(double(nodes) * share * 1.125));
  }
  // No text holds more values than one per two bytes (values built in code
  // have no text).
  if (!text_.empty()) cap = std::min(cap, std::max(nodes + 16, text_.size() / 2 + 2));
  DocNode* b = NodeBlock::Allocate(cap);
  if (used_) std::memcpy(static_cast<void*>(b), block_, used_ * sizeof(DocNode));
  if (stacked_)
    std::memcpy(static_cast<void*>(b + cap - stacked_), block_ + cap_ - stacked_, stacked_ * sizeof(DocNode));
  NodeBlock::Free(block_);
  block_ = b;
  cap_ = cap;
  const bool large = cap * sizeof(DocNode) >= kHugeFrom;
  frontReady_ = large ? used_ : SIZE_MAX;
  backReady_ = large ? stacked_ : SIZE_MAX;
}

// Makes nodes [first, first + count) present. Where the system cannot, the
// pages come one fault at a time, as they would anyway.
void DocumentBuilder::populate(size_t first, size_t count) {
#if defined(MADV_POPULATE_WRITE)
  auto [from, bytes] = innerPages(block_ + first, count * sizeof(DocNode));
  if (bytes && madvise(from, bytes, MADV_POPULATE_WRITE) != 0) frontReady_ = backReady_ = SIZE_MAX;
#else
  (void)first;
  (void)count;
  frontReady_ = backReady_ = SIZE_MAX;
#endif
}

inline bool DocumentBuilder::sameKey(const DocNode& a, const DocNode& b) const {
  const size_t len = a.keyLen();
  if (len != b.keyLen()) return false;
  if (len <= 8 && a.keyOff + 8 <= text_.size() && b.keyOff + 8 <= text_.size() && a.keySource() == b.keySource()) {
    const char* t = doc_->text_[a.keySource()];
    uint64_t x, y;
    std::memcpy(&x, t + a.keyOff, 8);  // both buffers hold the text's length
    std::memcpy(&y, t + b.keyOff, 8);
    const uint64_t mask = len == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * len)) - 1;
    return ((x ^ y) & mask) == 0;
  }
  return doc_->keyOf(a) == doc_->keyOf(b);
}

// A key's bit in its object's filter of keys seen: from its length and its
// first eight bytes.
inline uint64_t DocumentBuilder::keyBit(const DocNode& n) const {
  const size_t len = n.keyLen();
  const char* k = doc_->text_[n.keySource()] + n.keyOff;
  uint64_t w = 0;
  if (n.keyOff + 8 <= text_.size()) {
    std::memcpy(&w, k, 8);  // both buffers hold the text's length
    if (len < 8) w &= (uint64_t{1} << (8 * len)) - 1;
  } else {
    std::memcpy(&w, k, std::min<size_t>(len, 8));
  }
  const uint64_t h = (w ^ (len * 0x9E3779B97F4A7C15ull)) * 0xFF51AFD7ED558CCDull;
  return uint64_t{1} << (h >> 58);
}

// Adds a finished value to the innermost open container; for a key the
// object already has, the later value takes the first one's place.
template <bool CheckKeys>
__attribute__((always_inline)) inline void DocumentBuilder::place(const DocNode& n) {
  ensure(1);
  if (depth_ == 0) {
    doc_->root_ = used_;
    putNode(block_ + used_++, n);
    return;
  }
  Open& o = top();
  if (CheckKeys && o.isObject) {
    if (o.followsShape) {
      const size_t i = stacked_ - o.base;
      if (i < o.shapeCount && sameKey(block_[o.shapeFirst + i], n)) {
        putNode(&stackedAt(stacked_++), n);
        return;
      }
      // From here on keys are looked for: the filter takes the keys so far.
      o.followsShape = false;
      for (size_t k = o.base; k < stacked_; k++) o.keyBits |= keyBit(stackedAt(k));
    }
    if (o.keys) {
      auto [it, fresh] = o.keys->emplace(doc_->keyOf(n), static_cast<uint32_t>(stacked_));
      if (!fresh) {
        putNode(&stackedAt(it->second), n);
        return;
      }
    } else if (const uint64_t bit = keyBit(n); !(o.keyBits & bit)) {
      o.keyBits |= bit;
      if (stacked_ - o.base >= 32) startKeyIndex(o, doc_->keyOf(n));
    } else {
      const std::string_view key = doc_->keyOf(n);
      for (size_t k = o.base; k < stacked_; k++) {
        DocNode& m = stackedAt(k);
        if (m.keyLen() == key.size() && doc_->keyOf(m) == key) {
          putNode(&m, n);
          return;
        }
      }
      if (stacked_ - o.base >= 32) startKeyIndex(o, key);
    }
  }
  backAhead();
  putNode(&stackedAt(stacked_++), n);
}

// A large object looks its keys up in an index from now on.
void DocumentBuilder::startKeyIndex(Open& o, std::string_view key) {
  o.keys = std::make_unique<std::unordered_map<std::string_view, uint32_t>>();
  for (size_t k = o.base; k < stacked_; k++) o.keys->emplace(doc_->keyOf(stackedAt(k)), static_cast<uint32_t>(k));
  o.keys->emplace(key, static_cast<uint32_t>(stacked_));
}

void DocumentBuilder::open(DocNode self, bool isObject) {
  self.setKind(isObject ? Kind::Object : Kind::Array);
  uint32_t shapeFirst = 0, shapeCount = 0;
  if (depth_ > 0 && isObject) {
    const Open& parent = top();
    shapeFirst = parent.lastObjFirst;
    shapeCount = parent.lastObjCount;
  }
  if (depth_ >= kShallow) deep_.emplace_back();
  Open& o = depth_ < kShallow ? shallow_[depth_] : deep_.back();
  depth_++;
  maxDepth_ = std::max(maxDepth_, depth_);
  o.self = self;
  o.keyBits = 0;
  o.base = static_cast<uint32_t>(stacked_);
  o.shapeFirst = shapeFirst;
  o.shapeCount = shapeCount;
  o.lastObjFirst = o.lastObjCount = 0;
  o.followsShape = shapeCount > 0;
  o.isObject = isObject;
}

template <bool CheckKeys>
void DocumentBuilder::close() {
  Open& o = top();
  DocNode self = o.self;
  const size_t count = stacked_ - o.base;
  self.range.first = static_cast<uint32_t>(used_);
  self.range.count = static_cast<uint32_t>(count);
  frontAhead(used_ + count);
  // The children are stacked newest first: lowest[0] is the last one.
  DocNode* lowest = block_ + cap_ - stacked_;
  DocNode* to = block_ + used_;
  if (to + count <= lowest) {
    for (size_t i = 0; i < count; i++) to[i] = lowest[count - 1 - i];
  } else {  // the range reaches into the stack: turn it around where it is
    std::reverse(lowest, lowest + count);
    std::memmove(static_cast<void*>(to), lowest, count * sizeof(DocNode));
  }
  used_ += count;
  stacked_ = o.base;
  const bool isObject = o.isObject;
  if (depth_ > kShallow) deep_.pop_back();
  else o.keys.reset();
  depth_--;
  if (depth_ > 0 && isObject && count > 0) {
    Open& parent = top();
    parent.lastObjFirst = self.range.first;
    parent.lastObjCount = static_cast<uint32_t>(count);
  }
  place<CheckKeys>(self);
}

// A string that has escapes: decoded into the side buffer at the offset of
// its escaped form (decoding never lengthens a text).
const char* DocumentBuilder::readEscaped(const char* p, uint32_t* len) {
  cursor_.seek(static_cast<size_t>(p - text_.data()));
  decodeScratch_.clear();
  if (cursor_.readString(&decodeScratch_)) return nullptr;
  const size_t need = static_cast<size_t>(p + 1 - text_.data()) + decodeScratch_.size();
  if (!doc_->decoded_ || need > doc_->decodedBytes_) {
    // A whole text gets its buffer at once; an element (a prefix of a long
    // text) one that grows with what it holds. Keys are compared eight
    // bytes at a time wherever the text has eight bytes from them on, so
    // the buffer holds eight more than its texts, as far as the text goes.
    const size_t bytes =
        prefix_ ? std::min(text_.size(), std::max(need + 8, 2 * doc_->decodedBytes_)) : text_.size();
    std::unique_ptr<char[]> grown(new char[bytes]);
    if (doc_->decoded_) std::memcpy(grown.get(), doc_->decoded_.get(), doc_->decodedBytes_);
    doc_->decoded_ = std::move(grown);
    doc_->decodedBytes_ = bytes;
    doc_->text_[DocNode::kDecoded] = doc_->decoded_.get();
  }
  std::memcpy(doc_->decoded_.get() + (p + 1 - text_.data()), decodeScratch_.data(), decodeScratch_.size());
  *len = static_cast<uint32_t>(decodeScratch_.size());
  return text_.data() + cursor_.pos();
}

// At the opening quote: the string's bytes, validated as UTF-8; returns
// the position after the closing quote (nullptr when the text is not valid).
const char* DocumentBuilder::readString(const char* p, uint32_t* off, uint32_t* len, bool* decoded) {
  const char* const b = text_.data();
  const char* const e = b + text_.size();
  const char* const s = p + 1;
  const char* q = s;
  *off = static_cast<uint32_t>(s - b);
  while (true) {
#if defined(__SSE2__)
    // Sixteen bytes at a time up to the first quote, backslash, control or
    // non-ASCII byte: most strings end within the first block.
    while (q + 16 <= e) {
      if (unsigned special = EscapeMask16<false>(q)) {
        q += __builtin_ctz(special);
        goto special;
      }
      q += 16;
    }
#endif
    while (q < e) {
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) goto special;
      q++;
    }
    return nullptr;
  special:
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      *len = static_cast<uint32_t>(q - s);
      *decoded = false;
      return q + 1;
    }
    if (c == '\\') {
      *decoded = true;
      return readEscaped(p, len);
    }
    if (c < 0x20) return nullptr;
    const size_t n = detail::utf8SeqLen(text_, static_cast<size_t>(q - b));
    if (!n) return nullptr;
    q += n;
  }
}

// At a number: its value; returns the position after it (nullptr when the
// text is not valid). Up to 15 digits without exponent are read here,
// exactly (the mantissa divided by an exact power of ten rounds once, as
// the strict reader's routine does); longer forms go to that routine.
const char* DocumentBuilder::readNumber(const char* p, double* out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* const e = text_.data() + text_.size();
  const char* q = p;
  const bool negative = *q == '-';
  q += negative;
  auto digit = [&] { return q < e && static_cast<unsigned char>(*q - '0') < 10; };
  uint64_t m = 0;
  size_t digits = 0, fraction = 0;
  if (!digit()) return nullptr;
  if (*q == '0') {
    q++;
  } else {
    do m = m * 10 + static_cast<uint64_t>(*q++ - '0');
    while (++digits <= 15 && digit());
  }
  if (q < e && *q == '.') {
    q++;
    if (!digit()) return nullptr;
    do m = m * 10 + static_cast<uint64_t>(*q++ - '0');
    while (++fraction, ++digits <= 15 && digit());
  }
  if (digits > 15 || digit() || (q < e && (*q == 'e' || *q == 'E'))) {
    cursor_.seek(static_cast<size_t>(p - text_.data()));
    if (cursor_.readNumber(out)) return nullptr;
    const double d = *out;
    plain_ = plain_ && (std::fpclassify(d) == FP_NORMAL || (d == 0 && !std::signbit(d)));
    return text_.data() + cursor_.pos();
  }
  double d = static_cast<double>(m);
  if (fraction) d /= kPow10[fraction];
  // "-0" is the integer zero; a fraction such as "-0.0" keeps its sign (and
  // is not plain: it would not read back as itself once written).
  if (negative && m == 0 && !fraction) d = 0;
  else if (negative) d = -d;
  if (negative && m == 0 && fraction) plain_ = false;
  *out = d;
  return q;
}

// The grammar read straight from the text, token by token; false when the
// text is not valid (or holds what only the strict reader reads).
bool DocumentBuilder::run() {
  const char* const b = text_.data();
  const char* const e = b + text_.size();
  const char* p = b;
  auto skipWs = [&] {
    while (p < e && static_cast<unsigned char>(*p) <= ' ' && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
      p++;
  };
  DocNode self = DocNode::of(Kind::Null);
  uint32_t off = 0, len = 0;
  bool decoded = false;
  char c = 0;

value:  // a value (self holds its key, if any)
  skipWs();
  if (p == e) return false;
  switch (*p) {
    case '{':
    case '[': {
      if (depth_ + outerDepth_ >= kMaxDepth) return false;
      const bool isObject = *p == '{';
      open(self, isObject);
      p++;
      skipWs();
      if (p < e && *p == (isObject ? '}' : ']')) {
        p++;
        close<true>();
        goto after;
      }
      self = DocNode::of(Kind::Null);
      if (isObject) goto member;
      goto value;
    }
    case '"':
      p = readString(p, &off, &len, &decoded);
      if (!p) return false;
      self.setText(off, len, decoded ? DocNode::kDecoded : DocNode::kBody);
      break;
    case 't':
      if (e - p < 4 || std::memcmp(p, "true", 4) != 0) return false;
      p += 4;
      self.setBool(true);
      break;
    case 'f':
      if (e - p < 5 || std::memcmp(p, "false", 5) != 0) return false;
      p += 5;
      self.setBool(false);
      break;
    case 'n':
      if (e - p < 4 || std::memcmp(p, "null", 4) != 0) return false;
      p += 4;
      self.setKind(Kind::Null);
      break;
    default: {
      double d;
      p = readNumber(p, &d);
      if (!p) return false;
      self.setNumber(d);
    }
  }
  consumed_ = static_cast<size_t>(p - b);
  place<true>(self);

after:  // after a value: the next member or element, or the end of its container
  if (depth_ == 0) {
    if (prefix_) {
      endAt_ = static_cast<size_t>(p - b);
      return true;
    }
    skipWs();
    return p == e;
  }
  base::CheckAnswer();
  skipWs();
  if (p == e) return false;
  c = *p++;
  if (c == ',') {
    skipWs();
    self = DocNode::of(Kind::Null);
    if (top().isObject) goto member;
    goto value;
  }
  if (c != (top().isObject ? '}' : ']')) return false;
  consumed_ = static_cast<size_t>(p - b);
  close<true>();
  goto after;

member:  // at a member's key
  if (p == e || *p != '"') return false;
  p = readString(p, &off, &len, &decoded);
  if (!p || len > DocNode::kMaxKeyLen) return false;
  self.setKey(off, len, decoded ? DocNode::kDecoded : DocNode::kBody);
  skipWs();
  if (p == e || *p != ':') return false;
  p++;
  goto value;
}

std::unique_ptr<Document> DocumentBuilder::finish(bool parsed) {
  Document& d = *doc_;
  if (parsed) {
    d.depth_ = maxDepth_;
    d.plainNumbers_ = plain_;
  }
  // The stack's pages at the back of a large block are given back.
  if ((cap_ - used_) * sizeof(DocNode) >= kHugeFrom) {
    auto [first, bytes] = innerPages(block_ + used_, (cap_ - used_) * sizeof(DocNode));
    if (bytes) madvise(first, bytes, MADV_DONTNEED);
  }
  d.nodes_.adopt(block_, used_, cap_);
  block_ = nullptr;
  return std::move(doc_);
}

base::Result<std::unique_ptr<Document>> DocumentBuilder::parse(std::string_view text) {
  // Offsets are 32-bit.
  if (text.size() < (size_t{1} << 32)) {
    DocumentBuilder b(text);
    // Typical answers hold a value per ten bytes or more (and small ones
    // a few dozen values): most need no second block.
    b.reserve(text.size() / 10 + 16, 0);
    if (b.run()) return b.finish(true);
  }
  // The strict reader explains what is wrong (or reads what the fast
  // routines leave to it).
  auto v = Parse(text);
  if (!v.ok()) return v.error();
  return fromValue(*v);
}

std::unique_ptr<Document> DocumentBuilder::fromValue(const Value& v) {
  DocumentBuilder b(std::string_view{});
  Document& d = *b.doc_;
  // Texts are appended to owned_ and found through text_ once it is complete.
  auto addText = [&](std::string_view s) {
    auto off = static_cast<uint32_t>(d.owned_.size());
    d.owned_.append(s);
    return off;
  };
  auto scalarNode = [&](const Value& x, DocNode n) {
    switch (x.kind()) {
      case Kind::Bool: n.setBool(x.asBool()); break;
      case Kind::Number: n.setNumber(x.asNumber()); break;
      case Kind::String:
        n.setText(addText(x.asString()), static_cast<uint32_t>(x.asString().size()), DocNode::kOwned);
        break;
      default: n.setKind(Kind::Null); break;
    }
    return n;
  };
  struct Level {
    const Value* v;
    size_t next;
  };
  std::vector<Level> levels;
  auto open = [&](const Value& x, DocNode self) {
    b.open(self, x.isObject());
    levels.push_back({&x, 0});
  };
  if (v.isArray() || v.isObject()) open(v, DocNode::of(Kind::Null));
  else b.place<false>(scalarNode(v, DocNode::of(Kind::Null)));
  while (!levels.empty()) {
    Level& l = levels.back();
    if (l.next == l.v->size()) {
      levels.pop_back();
      b.close<false>();  // keys are unique already: nothing is replaced
      continue;
    }
    DocNode n = DocNode::of(Kind::Null);
    const Value* child;
    if (l.v->isObject()) {
      const auto& m = l.v->asObject()[l.next];
      n.setKey(addText(m.first), static_cast<uint32_t>(std::min(m.first.size(), DocNode::kMaxKeyLen)), DocNode::kOwned);
      child = &m.second;
    } else {
      child = l.v->at(l.next);
    }
    l.next++;
    if (child->isArray() || child->isObject()) open(*child, n);
    else b.place<false>(scalarNode(*child, n));
  }
  d.text_[DocNode::kOwned] = d.owned_.data();
  return b.finish(false);
}

// ---- one element at a time (ElementReader)

// The builder starts over on the next element with its node block, which
// the document held since the last read, and its decoded buffer.
bool DocumentBuilder::readElement(std::string_view text, size_t outerDepth, size_t* used) {
  Document& d = *doc_;
  text_ = text;
  cursor_ = detail::Cursor(text);  // for long numbers and escaped texts
  d.text_[DocNode::kBody] = text.data();
  if (d.nodes_.capacity() > 0) {
    cap_ = d.nodes_.capacity();
    block_ = d.nodes_.release();
  } else if (!block_) {
    block_ = NodeBlock::Allocate(64);
    cap_ = 64;
  }
  used_ = stacked_ = consumed_ = 0;
  frontReady_ = backReady_ = SIZE_MAX;
  deep_.clear();
  for (Open& o : shallow_) o.keys.reset();  // left by an element that failed
  depth_ = maxDepth_ = 0;
  plain_ = true;
  outerDepth_ = outerDepth;
  prefix_ = true;
  const bool ok = text.size() < (size_t{1} << 32) && run();
  d.depth_ = maxDepth_;
  d.plainNumbers_ = plain_;
  d.nodes_.adopt(block_, used_, cap_);
  block_ = nullptr;
  if (!ok) return false;
  *used = endAt_;
  return true;
}

ElementReader::ElementReader() : b_(new DocumentBuilder(std::string_view{})) {}
ElementReader::~ElementReader() = default;

const Document* ElementReader::read(std::string_view text, size_t outerDepth, size_t* used) {
  return b_->readElement(text, outerDepth, used) ? b_->doc_.get() : nullptr;
}

base::Result<std::unique_ptr<Document>> Document::Parse(std::string_view text) {
  return DocumentBuilder::parse(text);
}

std::unique_ptr<Document> Document::FromValue(const Value& v) { return DocumentBuilder::fromValue(v); }

size_t Document::memoryBytes() const {
  return nodes_.capacity() * sizeof(DocNode) + decodedBytes_ + owned_.capacity();
}

DocValue DocValue::find(std::string_view key) const {
  if (!isObject()) return {};
  const Document* d = rangeOwner();
  const DocNode* m = d->nodes() + node_->range.first;
  for (uint32_t i = 0; i < node_->range.count; i++)
    if (m[i].keyLen() == key.size() && d->keyOf(m[i]) == key) return DocValue(d, m + i);
  return {};
}

// Iterative so that deeply nested values cannot exhaust the stack.
Value DocValue::toValue() const {
  auto scalar = [](DocValue x) -> Value {
    switch (x.kind()) {
      case Kind::Bool: return Value(x.asBool());
      case Kind::Number: return Value(x.asNumber());
      case Kind::String: return Value(x.asString());
      default: return Value();
    }
  };
  if (!isArray() && !isObject()) return scalar(*this);
  struct Level {
    DocValue v;
    size_t next;
    Value out;
  };
  std::vector<Level> stack;
  auto open = [&](DocValue x) {
    Value out = x.isArray() ? Value::MakeArray() : Value::MakeObject();
    if (x.isArray()) out.mutableArray().reserve(x.size());
    else out.mutableObject().reserve(x.size());
    stack.push_back({x, 0, std::move(out)});
  };
  auto add = [](Level& l, size_t i, Value x) {
    if (l.v.isArray()) l.out.mutableArray().push_back(std::move(x));
    else l.out.mutableObject().appendUnique(std::string(l.v.keyAt(i)), std::move(x));
  };
  open(*this);
  while (true) {
    base::CheckAnswer();
    Level& l = stack.back();
    if (l.next == l.v.size()) {
      Value done = std::move(l.out);
      stack.pop_back();
      if (stack.empty()) return done;
      Level& p = stack.back();
      add(p, p.next - 1, std::move(done));
      continue;
    }
    size_t i = l.next++;
    DocValue c = l.v.at(i);
    if (c.isArray() || c.isObject()) open(c);  // invalidates l
    else add(l, i, scalar(c));
  }
}

}  // namespace json

namespace json {

DocumentComposer::DocumentComposer(const Document* base) : doc_(new Document) {
  doc_->base_ = base;
  if (base) {
    // The base's texts are found where the base finds them.
    doc_->text_[DocNode::kBody] = base->text_[DocNode::kBody];
    doc_->text_[DocNode::kDecoded] = base->text_[DocNode::kDecoded];
  }
  pendingKey_ = DocNode::of(Kind::Null);
}

void DocumentComposer::key(std::string_view k) {
  // The keys of a list of records repeat: each is kept once.
  auto it = keys_.find(k);
  if (it != keys_.end()) {
    pendingKey_.keyOff = it->second;
  } else {
    pendingKey_.keyOff = static_cast<uint32_t>(doc_->owned_.size());
    doc_->owned_.append(k);
    if (keys_.size() < 4096 && k.size() <= 64) keys_.emplace(std::string(k), pendingKey_.keyOff);
  }
  pendingKey_.setKey(pendingKey_.keyOff, static_cast<uint32_t>(std::min(k.size(), DocNode::kMaxKeyLen)),
                     DocNode::kOwned);
  haveKey_ = true;
}

void DocumentComposer::add(DocNode n) {
  if (haveKey_) {
    n.keyOff = pendingKey_.keyOff;
    n.meta = (n.meta & 0x1E7u) | (pendingKey_.meta & ~0x1E7u);
    haveKey_ = false;
  }
  if (open_.empty()) {
    doc_->root_ = doc_->nodes_.size();
    doc_->nodes_.push_back(n);
    done_ = true;
  } else {
    scratch_.push_back(n);
  }
}

void DocumentComposer::open(Kind k) {
  DocNode n = DocNode::of(k);
  if (haveKey_) {
    n.keyOff = pendingKey_.keyOff;
    n.meta = (n.meta & 0x1E7u) | (pendingKey_.meta & ~0x1E7u);
    haveKey_ = false;
  }
  open_.emplace_back(scratch_.size(), n);
}

void DocumentComposer::beginArray() { open(Kind::Array); }
void DocumentComposer::beginObject() { open(Kind::Object); }

void DocumentComposer::end() {
  auto [base, self] = open_.back();
  open_.pop_back();
  self.range.first = static_cast<uint32_t>(doc_->nodes_.size());
  self.range.count = static_cast<uint32_t>(scratch_.size() - base);
  doc_->nodes_.append(scratch_.data() + base, scratch_.data() + scratch_.size());
  scratch_.resize(base);
  if (open_.empty()) {
    doc_->root_ = doc_->nodes_.size();
    doc_->nodes_.push_back(self);
    done_ = true;
  } else {
    scratch_.push_back(self);
  }
}

void DocumentComposer::null() { add(DocNode::of(Kind::Null)); }

void DocumentComposer::boolean(bool b) {
  DocNode n = DocNode::of(Kind::Null);
  n.setBool(b);
  add(n);
}

void DocumentComposer::number(double d) {
  DocNode n = DocNode::of(Kind::Null);
  n.setNumber(d);
  add(n);
}

void DocumentComposer::string(std::string_view s) {
  DocNode n = DocNode::of(Kind::Null);
  n.setText(static_cast<uint32_t>(doc_->owned_.size()), static_cast<uint32_t>(s.size()), DocNode::kOwned);
  doc_->owned_.append(s);
  add(n);
}

void DocumentComposer::borrowed(DocValue v) {
  if (v.isString() && v.node()->textSource() == DocNode::kOwned) {
    string(v.asString());  // the base's own texts are not shared
    return;
  }
  DocNode n = *v.node();
  // Its contents stay in the base; its key is the one given here.
  if ((n.kind() == Kind::Array || n.kind() == Kind::Object) && v.document() == doc_->base_)
    n.meta |= DocNode::kBaseRange;
  n.meta &= 0x1E7u;
  n.keyOff = 0;
  add(n);
}

std::unique_ptr<Document> DocumentComposer::finish() {
  if (!done_) null();
  doc_->text_[DocNode::kOwned] = doc_->owned_.data();
  return std::move(doc_);
}

}  // namespace json
