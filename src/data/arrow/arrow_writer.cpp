// Arrow IPC file writer. The whole file size is known before any byte is
// written, so the output is allocated once and every column is copied
// straight from the frame's storage into it (plain memcpy for fixed-width
// values and validity bits), never zero-filled first.
#include <algorithm>
#include <cstring>
#include <limits>

#include "base/answer_budget.h"
#include "base/format.h"
#include "data/arrow/arrow_ipc_generated.h"
#include "data/arrow/arrow_table.h"

namespace data::arrow {
namespace fb = pluma::arrowfb;
namespace {

// Appended with an explicit length of 6, so the terminating NUL of the literal stays out of the
// file.
constexpr char kMagic[] = "ARROW1";
constexpr uint32_t kContinuation = 0xFFFFFFFFu;

// Rounds up to a multiple of 8: 0 stays 0, 8 stays 8, and 13 gives 20 with the low three bits
// cleared, which is 16.
constexpr int64_t pad8(int64_t n) { return (n + 7) & ~int64_t(7); }

// One body buffer: where it goes and how long it is (before padding).
struct BufferSpec {
  // Counted from the start of the record batch body, not of the file.
  int64_t offset = 0;
  int64_t length = 0;
};

// Per column: validity, then offsets+data (variable width) or values.
struct ColumnLayout {
  // Length 0 when the column has no nulls; the buffer is then listed but has no bytes.
  BufferSpec validity;
  BufferSpec offsets;  // variable width only
  BufferSpec values;   // values or data bytes
  bool variable = false;
};

// Scratch storage of one writer thread, kept between calls: the builders'
// buffers and the offset lists grow to the largest schema seen, so writing
// the small frames of a steady stream of calls allocates nothing here.
// The schema message of the last schema written is kept too: the frames of
// one query have the same schema call after call, and its message is then
// written again as it is.
struct Workspace {
  flatbuffers::FlatBufferBuilder schemaMsg{1024};
  Schema schemaOfMsg;        // what schemaMsg holds, when hasSchemaMsg
  bool hasSchemaMsg = false;
  flatbuffers::FlatBufferBuilder batchMsg{1024};
  flatbuffers::FlatBufferBuilder footer{1024};
  std::vector<flatbuffers::Offset<fb::KeyValue>> kvs;
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  std::vector<fb::FieldNode> nodes;
  std::vector<fb::Buffer> buffers;
  std::vector<ColumnLayout> layouts;
};

// Builders past this size give their buffer back after the call, so one
// very wide schema does not pin its memory to the thread.
constexpr flatbuffers::uoffset_t kKeptBuilderBytes = 64 * 1024;

// Column layouts kept past the call (a wider frame's are given back).
constexpr size_t kKeptLayouts = 1024;

// Judged by the bytes built in this call. Either branch leaves the builder empty, which the next
// WriteIPCFile relies on, as it starts building without clearing first.
void release(flatbuffers::FlatBufferBuilder& b) {
  if (b.GetSize() > kKeptBuilderBytes) b.Reset();
  else b.Clear();
}

// Both strings are finished before their KeyValue table is started, since FlatBuffers does not
// allow nested construction. The offsets in kvs mean something only inside b; CreateVector copies
// them, so the same scratch list serves the next field. Empty metadata still yields a vector, with
// no entries.
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>> buildMetadata(
    flatbuffers::FlatBufferBuilder& b, const Metadata& md, std::vector<flatbuffers::Offset<fb::KeyValue>>& kvs) {
  kvs.clear();
  for (const auto& [k, v] : md) {
    auto ko = b.CreateString(k);
    auto vo = b.CreateString(v);
    kvs.push_back(fb::CreateKeyValue(b, ko, vo));
  }
  return b.CreateVector(kvs);
}

// A FlatBuffers union is stored as a tag plus an offset, so both are returned together and must go
// into the same CreateField call.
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

// Runs once for the schema message and once for the footer: offsets are relative to the buffer
// they were built in, so the result cannot be shared between builders. Everything a field refers
// to is created before CreateField.
flatbuffers::Offset<fb::Schema> buildSchema(flatbuffers::FlatBufferBuilder& b, const Schema& s, Workspace& w) {
  w.fields.clear();
  for (const auto& f : s.fields) {
    auto name = b.CreateString(f.name);
    auto [tt, to] = buildType(b, f.type);
    auto children = b.CreateVector(static_cast<const flatbuffers::Offset<fb::Field>*>(nullptr), 0);
    auto md = buildMetadata(b, f.metadata, w.kvs);
    w.fields.push_back(fb::CreateField(b, name, f.nullable, tt, to, 0, children, md));
  }
  auto fv = b.CreateVector(w.fields);
  auto md = buildMetadata(b, s.metadata, w.kvs);
  return fb::CreateSchema(b, fb::Endianness::Little, fv, md);
}

// Sums the stored bytes of every row, null rows included, because appendColumn writes those rows'
// bytes as well and the two must agree.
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

// Reserves the column's ranges in the body and moves bodyPos past them. bodyPos starts at 0 and
// grows by padded lengths, so each offset is a multiple of 8. Example: 3 strings of 5 bytes in
// total, no nulls, bodyPos 0: validity 0+0, offsets 0+16, values 16+5, and bodyPos ends at 24.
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
          // The last offset equals the total byte count, so this bound also keeps the int32_t
          // additions in appendColumn from overflowing.
          if (bytes > std::numeric_limits<int32_t>::max()) {
            err = base::Errorf("column %q holds %d bytes, more than 32-bit offsets can address",
                               c.field->Name, bytes);
            return;
          }
          // One offset more than rows: row i spans offsets i to i+1, and the extra entry closes
          // the last row.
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

// Appends len bytes of zero so the next buffer starts 8-byte aligned.
void appendPad(std::string& out, int64_t len) {
  // len is the length of the buffer just appended, not the count of zeros: 13 adds 3 and 16 adds
  // none. The gap is at most 7, so 8 zeros suffice.
  static const char zeros[8] = {};
  out.append(zeros, size_t(pad8(len) - len));
}

// Appends a column's buffers in layout order. Writing by appending into a
// reserved string avoids zero-filling the output before it is written.
void appendColumn(const Column& c, const ColumnLayout& l, std::string& out) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        using T = typename V::element_type;
        const size_t n = v.Len();
        if constexpr (V::kNullable) {
          if (l.validity.length) {
            out.append(reinterpret_cast<const char*>(v.Validity().data()), size_t(l.validity.length));
            appendPad(out, l.validity.length);
          }
        }
        const auto& vals = v.Values();
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawJSON>) {
          int32_t pos = 0;
          char chunk[4096];
          size_t used = 0;
          auto putOffset = [&](int32_t off) {
            std::memcpy(chunk + used, &off, 4);
            used += 4;
            if (used == sizeof chunk) { out.append(chunk, used); used = 0; }
          };
          putOffset(0);
          for (size_t i = 0; i < n; ++i) {
            pos += int32_t(bytesOf(vals[i]).size());
            putOffset(pos);
          }
          out.append(chunk, used);
          appendPad(out, l.offsets.length);
          for (size_t i = 0; i < n; ++i) {
            base::CheckAnswer();
            const std::string& s = bytesOf(vals[i]);
            out.append(s.data(), s.size());
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          uint8_t chunk[4096];
          size_t i = 0;
          while (i < n) {
            size_t m = std::min(n - i, sizeof chunk * 8);
            std::memset(chunk, 0, (m + 7) / 8);
            for (size_t k = 0; k < m; ++k)
              if (vals[i + k]) chunk[k >> 3] |= uint8_t(1u << (k & 7));
            out.append(reinterpret_cast<const char*>(chunk), (m + 7) / 8);
            i += m;
          }
        } else if constexpr (std::is_same_v<T, Time>) {
          int64_t chunk[512];
          for (size_t i = 0; i < n; i += 512) {
            size_t m = std::min<size_t>(512, n - i);
            for (size_t k = 0; k < m; ++k) chunk[k] = vals[i + k].nanos;
            out.append(reinterpret_cast<const char*>(chunk), m * 8);
          }
        } else {
          out.append(reinterpret_cast<const char*>(vals.data()), n * sizeof(T));
        }
        appendPad(out, l.values.length);
      },
      c.field->Vec());
}

// Size of an encapsulated message: continuation, length, metadata, padding.
int64_t messageSize(const flatbuffers::FlatBufferBuilder& b) { return pad8(8 + int64_t(b.GetSize())); }

// The length field covers the metadata and its padding but not the 8-byte prefix. A 100-byte
// buffer gives a total of 112, a length field of 104 and 4 zero bytes.
void appendMessage(std::string& out, const flatbuffers::FlatBufferBuilder& b) {
  int64_t total = messageSize(b);
  int32_t metaLen = int32_t(total - 8);
  out.append(reinterpret_cast<const char*>(&kContinuation), 4);
  out.append(reinterpret_cast<const char*>(&metaLen), 4);
  out.append(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
  out.append(size_t(total - 8 - int64_t(b.GetSize())), '\0');
}

}  // namespace

base::Error WriteIPCFile(const Table& table, std::string& out) {
  thread_local Workspace w;
  struct Releaser {
    Workspace& w;
    ~Releaser() {
      if (w.schemaMsg.GetSize() > kKeptBuilderBytes) {
        w.schemaMsg.Reset();
        w.hasSchemaMsg = false;
        w.schemaOfMsg = Schema{};
      }
      release(w.batchMsg);
      release(w.footer);
      if (w.layouts.capacity() > kKeptLayouts) w.layouts = {};
    }
  } releaser{w};
  auto& schemaMsg = w.schemaMsg;
  auto& batchMsg = w.batchMsg;
  auto& footer = w.footer;

  // Schema message: the kept one when the schema is the same.
  if (!w.hasSchemaMsg || !(w.schemaOfMsg == table.schema)) {
    w.hasSchemaMsg = false;
    schemaMsg.Clear();
    auto s = buildSchema(schemaMsg, table.schema, w);
    schemaMsg.Finish(fb::CreateMessage(schemaMsg, fb::MetadataVersion::V5, fb::MessageHeader::Schema, s.Union(), 0));
    w.schemaOfMsg = table.schema;
    w.hasSchemaMsg = true;
  }

  // Record batch layout and message (only when there are rows).
  const bool hasBatch = table.numRows > 0;
  std::vector<ColumnLayout>& layouts = w.layouts;
  layouts.clear();
  int64_t bodyLen = 0;
  if (hasBatch) {
    layouts.reserve(table.columns.size());
    w.nodes.clear();
    w.buffers.clear();
    for (const auto& c : table.columns) {
      auto l = layoutColumn(c, bodyLen);
      if (!l) return l.error();
      w.nodes.emplace_back(c.length, c.nullCount);
      w.buffers.emplace_back(l->validity.offset, l->validity.length);
      if (l->variable) w.buffers.emplace_back(l->offsets.offset, l->offsets.length);
      w.buffers.emplace_back(l->values.offset, l->values.length);
      layouts.push_back(*l);
    }
    auto nv = batchMsg.CreateVectorOfStructs(w.nodes);
    auto bv = batchMsg.CreateVectorOfStructs(w.buffers);
    auto rb = fb::CreateRecordBatch(batchMsg, table.numRows, nv, bv);
    batchMsg.Finish(fb::CreateMessage(batchMsg, fb::MetadataVersion::V5, fb::MessageHeader::RecordBatch, rb.Union(),
                                      bodyLen));
  }

  const int64_t schemaPos = 8;
  const int64_t batchPos = schemaPos + messageSize(schemaMsg);
  const int64_t batchMsgLen = hasBatch ? messageSize(batchMsg) : 0;
  const int64_t footerPos = batchPos + batchMsgLen + bodyLen;

  {
    auto s = buildSchema(footer, table.schema, w);
    auto dv = footer.CreateVectorOfStructs(static_cast<const fb::Block*>(nullptr), 0);
    const fb::Block block(batchPos, int32_t(batchMsgLen), bodyLen);
    auto bv = footer.CreateVectorOfStructs(&block, hasBatch ? 1 : 0);
    footer.Finish(fb::CreateFooter(footer, fb::MetadataVersion::V5, s, dv, bv));
  }
  const int64_t total = footerPos + int64_t(footer.GetSize()) + 4 + 6;

  out.clear();
  out.reserve(size_t(total));
  out.append(kMagic, 6);
  out.append(2, '\0');
  appendMessage(out, schemaMsg);
  if (hasBatch) {
    appendMessage(out, batchMsg);
    for (size_t i = 0; i < table.columns.size(); ++i) {
      base::CheckAnswer();
      appendColumn(table.columns[i], layouts[i], out);
    }
  }
  if (int64_t(out.size()) != footerPos) return base::Error::New("arrow writer: body layout mismatch");
  out.append(reinterpret_cast<const char*>(footer.GetBufferPointer()), footer.GetSize());
  int32_t footerLen = int32_t(footer.GetSize());
  out.append(reinterpret_cast<const char*>(&footerLen), 4);
  out.append(kMagic, 6);
  return {};
}

}  // namespace data::arrow

namespace data {

base::Error MarshalArrowTo(const Frame& frame, std::string& out) {
  // One table per writing thread, refilled for every frame; a very wide
  // frame's table is dropped afterwards rather than kept.
  constexpr size_t kKeptFields = 256;
  thread_local arrow::Table table;
  auto err = FillArrowTable(frame, table);
  if (!err) err = arrow::WriteIPCFile(table, out);
  // The table outlives this call but the frame may not, so no column may keep pointing into it.
  // This runs on failure too.
  for (auto& c : table.columns) c.field = nullptr;
  if (table.schema.fields.size() > kKeptFields) table = arrow::Table{};
  return err;
}

base::Result<std::string> Frame::MarshalArrow() const {
  std::string out;
  if (auto err = MarshalArrowTo(*this, out)) return err;
  return out;
}

// One file per frame, in order. The first null frame or failed encoding ends the call with an
// error, and the files made so far are dropped.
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
