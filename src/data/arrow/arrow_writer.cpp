// Arrow IPC file writer. The whole file size is known before any byte is
// written, so the output is allocated once and every column is copied
// straight from the frame's storage into it (plain memcpy for fixed-width
// values and validity bits).
#include <cstring>
#include <limits>

#include "base/format.h"
#include "data/arrow/arrow_ipc_generated.h"
#include "data/arrow/arrow_table.h"

namespace data::arrow {
namespace fb = pluma::arrowfb;
namespace {

constexpr char kMagic[] = "ARROW1";
constexpr uint32_t kContinuation = 0xFFFFFFFFu;

constexpr int64_t pad8(int64_t n) { return (n + 7) & ~int64_t(7); }

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>> buildMetadata(
    flatbuffers::FlatBufferBuilder& b, const Metadata& md) {
  std::vector<flatbuffers::Offset<fb::KeyValue>> kvs;
  kvs.reserve(md.size());
  for (const auto& [k, v] : md) {
    auto ko = b.CreateString(k);
    auto vo = b.CreateString(v);
    kvs.push_back(fb::CreateKeyValue(b, ko, vo));
  }
  return b.CreateVector(kvs);
}

std::pair<fb::Type, flatbuffers::Offset<void>> buildType(flatbuffers::FlatBufferBuilder& b, const DataType& t) {
  switch (t.id) {
    case TypeId::Int: return {fb::Type::Int, fb::CreateInt(b, t.bitWidth, t.isSigned).Union()};
    case TypeId::FloatingPoint:
      return {fb::Type::FloatingPoint,
              fb::CreateFloatingPoint(b, t.precision == 1 ? fb::Precision::SINGLE : fb::Precision::DOUBLE).Union()};
    case TypeId::Utf8: return {fb::Type::Utf8, fb::CreateUtf8(b).Union()};
    case TypeId::Binary: return {fb::Type::Binary, fb::CreateBinary(b).Union()};
    case TypeId::Bool: return {fb::Type::Bool, fb::CreateBool(b).Union()};
    case TypeId::Timestamp: return {fb::Type::Timestamp, fb::CreateTimestamp(b, fb::TimeUnit::NANOSECOND).Union()};
  }
  return {fb::Type::NONE, 0};
}

flatbuffers::Offset<fb::Schema> buildSchema(flatbuffers::FlatBufferBuilder& b, const Schema& s) {
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  fields.reserve(s.fields.size());
  for (const auto& f : s.fields) {
    auto name = b.CreateString(f.name);
    auto [tt, to] = buildType(b, f.type);
    auto children = b.CreateVector(std::vector<flatbuffers::Offset<fb::Field>>{});
    auto md = buildMetadata(b, f.metadata);
    fields.push_back(fb::CreateField(b, name, f.nullable, tt, to, 0, children, md));
  }
  auto fv = b.CreateVector(fields);
  auto md = buildMetadata(b, s.metadata);
  return fb::CreateSchema(b, fb::Endianness::Little, fv, md);
}

// One body buffer: where it goes and how long it is (before padding).
struct BufferSpec {
  int64_t offset = 0;
  int64_t length = 0;
};

// Per column: validity, then offsets+data (variable width) or values.
struct ColumnLayout {
  BufferSpec validity;
  BufferSpec offsets;  // variable width only
  BufferSpec values;   // values or data bytes
  bool variable = false;
};

template <class V>
int64_t byteSize(const V& v) {
  int64_t n = 0;
  for (const auto& s : v.Values()) {
    if constexpr (std::is_same_v<typename V::element_type, RawJSON>) n += int64_t(s.bytes.size());
    else n += int64_t(s.size());
  }
  return n;
}

const std::string& bytesOf(const std::string& s) { return s; }
const std::string& bytesOf(const RawJSON& j) { return j.bytes; }

base::Result<ColumnLayout> layoutColumn(const Column& c, int64_t& bodyPos) {
  ColumnLayout l;
  const int64_t n = c.length;
  auto place = [&](BufferSpec& b, int64_t len) {
    b.offset = bodyPos;
    b.length = len;
    bodyPos += pad8(len);
  };
  place(l.validity, c.nullCount > 0 ? (n + 7) / 8 : 0);
  base::Error err;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        using T = typename V::element_type;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawJSON>) {
          l.variable = true;
          int64_t bytes = byteSize(v);
          if (bytes > std::numeric_limits<int32_t>::max()) {
            err = base::Errorf("column %q holds %d bytes, more than 32-bit offsets can address",
                               c.field->Name, bytes);
            return;
          }
          place(l.offsets, (n + 1) * 4);
          place(l.values, bytes);
        } else if constexpr (std::is_same_v<T, bool>) {
          place(l.values, (n + 7) / 8);
        } else if constexpr (std::is_same_v<T, Time>) {
          place(l.values, n * 8);
        } else {
          place(l.values, n * int64_t(sizeof(T)));
        }
      },
      c.field->Vec());
  if (err) return err;
  return l;
}

void writeColumn(const Column& c, const ColumnLayout& l, char* body) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        using T = typename V::element_type;
        const size_t n = v.Len();
        if constexpr (V::kNullable) {
          if (l.validity.length) std::memcpy(body + l.validity.offset, v.Validity().data(), size_t(l.validity.length));
        }
        const auto& vals = v.Values();
        char* dst = body + l.values.offset;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawJSON>) {
          auto* offs = reinterpret_cast<char*>(body + l.offsets.offset);
          int32_t pos = 0;
          std::memcpy(offs, &pos, 4);
          for (size_t i = 0; i < n; ++i) {
            const std::string& s = bytesOf(vals[i]);
            std::memcpy(dst + pos, s.data(), s.size());
            pos += int32_t(s.size());
            std::memcpy(offs + 4 * (i + 1), &pos, 4);
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          auto* bits = reinterpret_cast<uint8_t*>(dst);
          for (size_t i = 0; i < n; ++i)
            if (vals[i]) bits[i >> 3] |= uint8_t(1u << (i & 7));
        } else if constexpr (std::is_same_v<T, Time>) {
          for (size_t i = 0; i < n; ++i) std::memcpy(dst + 8 * i, &vals[i].nanos, 8);
        } else {
          if (n) std::memcpy(dst, vals.data(), n * sizeof(T));
        }
      },
      c.field->Vec());
}

// Size of an encapsulated message: continuation, length, metadata, padding.
int64_t messageSize(const flatbuffers::FlatBufferBuilder& b) { return pad8(8 + int64_t(b.GetSize())); }

char* putMessage(char* p, const flatbuffers::FlatBufferBuilder& b) {
  int64_t total = messageSize(b);
  int32_t metaLen = int32_t(total - 8);
  std::memcpy(p, &kContinuation, 4);
  std::memcpy(p + 4, &metaLen, 4);
  std::memcpy(p + 8, b.GetBufferPointer(), b.GetSize());
  std::memset(p + 8 + b.GetSize(), 0, size_t(total - 8 - int64_t(b.GetSize())));
  return p + total;
}

}  // namespace

base::Error WriteIPCFile(const Table& table, std::string& out) {
  // Schema message.
  flatbuffers::FlatBufferBuilder schemaMsg(1024);
  {
    auto s = buildSchema(schemaMsg, table.schema);
    schemaMsg.Finish(fb::CreateMessage(schemaMsg, fb::MetadataVersion::V5, fb::MessageHeader::Schema, s.Union(), 0));
  }

  // Record batch layout and message (only when there are rows).
  const bool hasBatch = table.numRows > 0;
  std::vector<ColumnLayout> layouts;
  int64_t bodyLen = 0;
  flatbuffers::FlatBufferBuilder batchMsg(1024);
  if (hasBatch) {
    layouts.reserve(table.columns.size());
    std::vector<fb::FieldNode> nodes;
    std::vector<fb::Buffer> buffers;
    for (const auto& c : table.columns) {
      auto l = layoutColumn(c, bodyLen);
      if (!l) return l.error();
      nodes.emplace_back(c.length, c.nullCount);
      buffers.emplace_back(l->validity.offset, l->validity.length);
      if (l->variable) buffers.emplace_back(l->offsets.offset, l->offsets.length);
      buffers.emplace_back(l->values.offset, l->values.length);
      layouts.push_back(*l);
    }
    auto nv = batchMsg.CreateVectorOfStructs(nodes);
    auto bv = batchMsg.CreateVectorOfStructs(buffers);
    auto rb = fb::CreateRecordBatch(batchMsg, table.numRows, nv, bv);
    batchMsg.Finish(fb::CreateMessage(batchMsg, fb::MetadataVersion::V5, fb::MessageHeader::RecordBatch, rb.Union(),
                                      bodyLen));
  }

  const int64_t schemaPos = 8;
  const int64_t batchPos = schemaPos + messageSize(schemaMsg);
  const int64_t batchMsgLen = hasBatch ? messageSize(batchMsg) : 0;
  const int64_t footerPos = batchPos + batchMsgLen + bodyLen;

  flatbuffers::FlatBufferBuilder footer(1024);
  {
    auto s = buildSchema(footer, table.schema);
    std::vector<fb::Block> blocks;
    if (hasBatch) blocks.emplace_back(batchPos, int32_t(batchMsgLen), bodyLen);
    auto dv = footer.CreateVectorOfStructs(std::vector<fb::Block>{});
    auto bv = footer.CreateVectorOfStructs(blocks);
    footer.Finish(fb::CreateFooter(footer, fb::MetadataVersion::V5, s, dv, bv));
  }
  const int64_t total = footerPos + int64_t(footer.GetSize()) + 4 + 6;

  // A reused buffer of the right size is overwritten in place; anything
  // else is replaced by a zeroed one (padding must read as zero).
  if (out.size() != size_t(total)) {
    out.clear();
    out.resize(size_t(total));
  } else if (hasBatch) {
    std::memset(out.data() + batchPos + batchMsgLen, 0, size_t(bodyLen));
  }
  char* p = out.data();
  std::memcpy(p, kMagic, 6);
  p[6] = p[7] = 0;
  putMessage(p + schemaPos, schemaMsg);
  if (hasBatch) {
    putMessage(p + batchPos, batchMsg);
    char* body = p + batchPos + batchMsgLen;
    for (size_t i = 0; i < table.columns.size(); ++i) writeColumn(table.columns[i], layouts[i], body);
  }
  std::memcpy(p + footerPos, footer.GetBufferPointer(), footer.GetSize());
  int32_t footerLen = int32_t(footer.GetSize());
  std::memcpy(p + footerPos + footer.GetSize(), &footerLen, 4);
  std::memcpy(p + footerPos + footer.GetSize() + 4, kMagic, 6);
  return {};
}

}  // namespace data::arrow

namespace data {

base::Error MarshalArrowTo(const Frame& frame, std::string& out) {
  auto t = FrameToArrowTable(frame);
  if (!t) return t.error();
  return arrow::WriteIPCFile(*t, out);
}

base::Result<std::string> Frame::MarshalArrow() const {
  std::string out;
  if (auto err = MarshalArrowTo(*this, out)) return err;
  return out;
}

base::Result<std::vector<std::string>> MarshalArrow(const Frames& frames) {
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const auto& f : frames) {
    if (!f) return base::Error::New("frame can not be nil");
    auto b = f->MarshalArrow();
    if (!b) return b.error();
    out.push_back(std::move(*b));
  }
  return out;
}

}  // namespace data
