#include "json/document.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "base/answer_budget.h"
#include "json/parse.h"
#include "json/reader.h"

namespace json {

using detail::DocNode;


// Builds a document in one pass over the text with the strict reader's
// token routines (its string routine scans sixteen bytes at a time and
// validates UTF-8 as it goes). The children of every open container
// collect on a scratch stack and move to the node array, as one range,
// when the container closes (so ranges appear children first, the root
// last).
class DocumentBuilder {
 public:
  static base::Result<std::unique_ptr<Document>> parse(std::string_view text);
  static std::unique_ptr<Document> fromValue(const Value& v);

 private:
  friend class ElementReader;
  struct Open {
    bool isObject = false;
    size_t base = 0;  // scratch index of the first child
    DocNode self;     // this container's node, key already set
    uint64_t keyBits = 0;  // a filter of the keys seen: most members need no search
    std::unique_ptr<std::unordered_map<std::string_view, size_t>> keys;  // for large objects
  };

  explicit DocumentBuilder(std::string_view text) : text_(text), cursor_(text), doc_(new Document) {
    doc_->text_[DocNode::kBody] = text.data();
  }
  bool runText();
  bool readElement(std::string_view text, size_t outerDepth, size_t* used);
  bool readString(size_t at, uint32_t* off, uint32_t* len, bool* decoded);
  void place(DocNode n);
  void startKeyIndex(Open& o, std::string_view key);
  void close();

  std::string_view text_;
  detail::Cursor cursor_;
  std::unique_ptr<Document> doc_;
  std::vector<Open> stack_;
  std::vector<DocNode> scratch_;
  std::string decodeScratch_;
  size_t maxDepth_ = 0;
  bool plain_ = true;  // every number read is plain (see Document::plainNumbers)
  // For ElementReader: containers around the value, and whether the text
  // may go on after it.
  size_t outerDepth_ = 0;
  bool prefix_ = false;
};

namespace {

// A key's bit in an object's filter of keys seen.
uint64_t keyBit(std::string_view key) {
  uint32_t h = static_cast<uint32_t>(key.size());
  for (size_t i = 0; i < key.size() && i < 8; i++) h = (h ^ static_cast<unsigned char>(key[i])) * 0x01000193u;
  return uint64_t{1} << ((h * 0x9E3779B1u) >> 26);
}

}  // namespace

bool DocumentBuilder::readString(size_t at, uint32_t* off, uint32_t* len, bool* decoded) {
  cursor_.seek(at);
  std::string_view s;
  decodeScratch_.clear();
  if (cursor_.readStringView(&s, &decodeScratch_)) return false;
  const size_t start = at + 1;
  *decoded = s.data() != text_.data() + start;
  if (*decoded) {
    // Decoded in place of its escaped form, in the side buffer.
    if (!doc_->decoded_) {
      doc_->decoded_.reset(new char[text_.size()]);
      doc_->text_[DocNode::kDecoded] = doc_->decoded_.get();
    }
    std::memcpy(doc_->decoded_.get() + start, s.data(), s.size());
  }
  *off = static_cast<uint32_t>(start);
  *len = static_cast<uint32_t>(s.size());
  return true;
}

// Adds a finished child to the innermost open container; for a key the
// object already has, the later value takes the first one's place.
void DocumentBuilder::place(DocNode n) {
  if (stack_.empty()) {
    doc_->root_ = doc_->nodes_.size();
    doc_->nodes_.push_back(n);
    return;
  }
  Open& o = stack_.back();
  if (o.isObject) {
    std::string_view key = doc_->keyOf(n);
    if (o.keys) {
      auto [it, fresh] = o.keys->emplace(key, scratch_.size());
      if (!fresh) {
        scratch_[it->second] = n;
        return;
      }
    } else if (uint64_t bit = keyBit(key); !(o.keyBits & bit)) {
      o.keyBits |= bit;
      if (scratch_.size() - o.base >= 32) startKeyIndex(o, key);
    } else {
      for (size_t i = o.base; i < scratch_.size(); i++) {
        const DocNode& m = scratch_[i];
        if (m.keyLen() == key.size() && doc_->keyOf(m) == key) {
          scratch_[i] = n;
          return;
        }
      }
      if (scratch_.size() - o.base >= 32) startKeyIndex(o, key);
    }
  }
  scratch_.push_back(n);
}

// A large object looks its keys up in an index from now on.
void DocumentBuilder::startKeyIndex(Open& o, std::string_view key) {
  o.keys = std::make_unique<std::unordered_map<std::string_view, size_t>>();
  for (size_t i = o.base; i < scratch_.size(); i++) o.keys->emplace(doc_->keyOf(scratch_[i]), i);
  o.keys->emplace(key, scratch_.size());
}

void DocumentBuilder::close() {
  Open& o = stack_.back();
  DocNode self = o.self;
  self.range.first = static_cast<uint32_t>(doc_->nodes_.size());
  self.range.count = static_cast<uint32_t>(scratch_.size() - o.base);
  doc_->nodes_.insert(doc_->nodes_.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(o.base), scratch_.end());
  scratch_.resize(o.base);
  stack_.pop_back();
  place(self);
}

// The grammar read straight from the text, token by token.
bool DocumentBuilder::runText() {
  detail::Cursor& c = cursor_;
  auto value = [&](DocNode self) -> bool {
    c.skipWs();
    const char ch = c.peek();
    if (ch == '{' || ch == '[') {
      if (stack_.size() + outerDepth_ >= kMaxDepth) return false;
      self.setKind(ch == '{' ? Kind::Object : Kind::Array);
      maxDepth_ = std::max(maxDepth_, stack_.size() + 1);
      Open o;
      o.isObject = ch == '{';
      o.base = scratch_.size();
      o.self = self;
      stack_.push_back(std::move(o));
      c.seek(c.pos() + 1);
      return true;
    }
    if (c.atEnd()) return false;
    if (ch == '"') {
      uint32_t off, len;
      bool decoded;
      if (!readString(c.pos(), &off, &len, &decoded)) return false;
      self.setText(off, len, decoded ? DocNode::kDecoded : DocNode::kBody);
    } else if (ch == 't' || ch == 'f' || ch == 'n') {
      if (c.literal("true")) self.setBool(true);
      else if (c.literal("false")) self.setBool(false);
      else if (c.literal("null")) self.setKind(Kind::Null);
      else return false;
    } else {
      double d;
      if (!c.readNumberFast(&d)) return false;
      self.setNumber(d);
      plain_ = plain_ && (std::fpclassify(d) == FP_NORMAL || (d == 0 && !std::signbit(d)));
    }
    place(self);
    return true;
  };
  if (!value(DocNode::of(Kind::Null))) return false;
  bool first = true;  // the innermost container has no child yet
  while (!stack_.empty()) {
    base::CheckAnswer();
    const bool isObject = stack_.back().isObject;
    c.skipWs();
    if (c.consume(isObject ? '}' : ']')) {
      close();
      first = false;
      continue;
    }
    if (!first) {
      if (!c.consume(',')) return false;
      c.skipWs();
    }
    DocNode self = DocNode::of(Kind::Null);
    if (isObject) {
      if (c.peek() != '"' || c.atEnd()) return false;
      uint32_t off, len;
      bool decoded;
      if (!readString(c.pos(), &off, &len, &decoded) || len > DocNode::kMaxKeyLen) return false;
      self.setKey(off, len, decoded ? DocNode::kDecoded : DocNode::kBody);
      c.skipWs();
      if (!c.consume(':')) return false;
    }
    const size_t depth = stack_.size();
    if (!value(self)) return false;
    first = stack_.size() > depth;
  }
  if (prefix_) return true;
  c.skipWs();
  return c.atEnd();
}

base::Result<std::unique_ptr<Document>> DocumentBuilder::parse(std::string_view text) {
  // Offsets are 32-bit.
  if (text.size() < (size_t{1} << 32)) {
    DocumentBuilder b(text);
    // Typical answers hold a value per ten bytes or more: the node array
    // is allocated once for them.
    b.doc_->nodes_.reserve(text.size() / 10 + 16);
    if (b.runText()) {
      b.doc_->depth_ = b.maxDepth_;
      b.doc_->plainNumbers_ = b.plain_;
      return std::move(b.doc_);
    }
  }
  // The strict reader explains what is wrong (or reads what the fast
  // routines leave to it).
  auto v = Parse(text);
  if (!v.ok()) return v.error();
  return fromValue(*v);
}

// ---- one element at a time (ElementReader)

bool DocumentBuilder::readElement(std::string_view text, size_t outerDepth, size_t* used) {
  text_ = text;
  cursor_ = detail::Cursor(text);
  doc_->text_[DocNode::kBody] = text.data();
  // The decoded buffer, laid out from the element's start, is kept: the
  // first one allocated (for the longest rest of the text) fits them all.
  doc_->nodes_.clear();
  stack_.clear();
  scratch_.clear();
  maxDepth_ = 0;
  plain_ = true;
  outerDepth_ = outerDepth;
  prefix_ = true;
  if (text.size() >= (size_t{1} << 32) || !runText()) return false;
  doc_->depth_ = maxDepth_;
  doc_->plainNumbers_ = plain_;
  *used = cursor_.pos();
  return true;
}

ElementReader::ElementReader() : b_(new DocumentBuilder(std::string_view{})) {}
ElementReader::~ElementReader() = default;

const Document* ElementReader::read(std::string_view text, size_t outerDepth, size_t* used) {
  return b_->readElement(text, outerDepth, used) ? b_->doc_.get() : nullptr;
}

std::unique_ptr<Document> DocumentBuilder::fromValue(const Value& v) {
  DocumentBuilder b(std::string_view{});
  Document& d = *b.doc_;
  // Texts are appended to owned_ and found through body_ once it is complete.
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
    self.setKind(x.kind());
    Open o;
    o.base = b.scratch_.size();
    o.self = self;
    b.stack_.push_back(std::move(o));
    levels.push_back({&x, 0});
  };
  if (v.isArray() || v.isObject()) open(v, DocNode::of(Kind::Null));
  else b.place(scalarNode(v, DocNode::of(Kind::Null)));
  while (!levels.empty()) {
    Level& l = levels.back();
    if (l.next == l.v->size()) {
      levels.pop_back();
      b.close();  // keys are unique already: nothing is replaced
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
    else b.scratch_.push_back(scalarNode(*child, n));
  }
  d.text_[DocNode::kOwned] = d.owned_.data();
  return std::move(b.doc_);
}

base::Result<std::unique_ptr<Document>> Document::Parse(std::string_view text) {
  return DocumentBuilder::parse(text);
}

std::unique_ptr<Document> Document::FromValue(const Value& v) { return DocumentBuilder::fromValue(v); }

size_t Document::memoryBytes() const {
  return nodes_.capacity() * sizeof(DocNode) + owned_.capacity();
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
  doc_->nodes_.insert(doc_->nodes_.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(base), scratch_.end());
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
