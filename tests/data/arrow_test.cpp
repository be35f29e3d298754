// Arrow files are checked with an independent reader (apache-arrow for
// node): schema, nullability, metadata and every value must match what the
// frame holds.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "data/arrow/arrow_table.h"
#include "data/frame.h"
#include "data/json_out.h"
#include "support/missing_peer.h"
#include "test_frames.h"

namespace data {
namespace {

namespace fs = std::filesystem;

// JSON.stringify's string form.
std::string jsQuote(std::string_view s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      case '\b': o += "\\b"; break;
      case '\f': o += "\\f"; break;
      default:
        if (c < 0x20) {
          // Six characters plus the terminator need seven bytes, so eight are enough.
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          o += b;
        } else {
          o += char(c);
        }
    }
  }
  return o + "\"";
}

// Writes the pairs as an array of two-element arrays in stored order, so the comparison also pins
// the order of the keys. Empty metadata gives [].
std::string pairs(const arrow::Metadata& md) {
  std::string o = "[";
  for (size_t i = 0; i < md.size(); ++i) {
    if (i) o += ",";
    o += "[" + jsQuote(md[i].first) + "," + jsQuote(md[i].second) + "]";
  }
  return o + "]";
}

// Folds a nullable type onto its plain twin first, because nullability is printed as a separate
// flag. Raw JSON is expected as Binary, and an enum shares the name Uint16 with the plain unsigned
// type.
std::string jsTypeName(FieldType t) {
  switch (NonNullableType(t)) {
    case FieldType::Int8: return "Int8";
    case FieldType::Int16: return "Int16";
    case FieldType::Int32: return "Int32";
    case FieldType::Int64: return "Int64";
    case FieldType::Uint8: return "Uint8";
    case FieldType::Uint16: return "Uint16";
    case FieldType::Uint32: return "Uint32";
    case FieldType::Uint64: return "Uint64";
    case FieldType::Float32: return "Float32";
    case FieldType::Float64: return "Float64";
    case FieldType::String: return "Utf8";
    case FieldType::Bool: return "Bool";
    case FieldType::Time: return "Timestamp<NANOSECOND>";
    case FieldType::JSON: return "Binary";
    case FieldType::Enum: return "Uint16";
    default: return "?";
  }
}

// JSON has no form for NaN or the infinities, so they become quoted words. Finite numbers are
// quoted too, as the text JsonOut produces, which makes the comparison one of strings.
std::string jsNumber(double d) {
  if (std::isnan(d)) return "\"NaN\"";
  if (std::isinf(d)) return d > 0 ? "\"Inf\"" : "\"-Inf\"";
  JsonOut o;
  o.Float64(d);
  return "\"" + o.str() + "\"";
}

// Two lowercase digits per byte after a fixed prefix, so the byte 0x7b prints as 7b. The unsigned
// loop variable keeps c >> 4 within 0 to 15 for high bytes.
std::string hex(const std::string& s) {
  static const char* h = "0123456789abcdef";
  std::string o = "\"hex:";
  for (unsigned char c : s) { o += h[c >> 4]; o += h[c & 15]; }
  return o + "\"";
}

// What the node reader must print for this frame, built from the frame
// itself (values) and from the metadata rules (keys, types, flags).
std::string expectedDump(const Frame& f) {
  // The table supplies just the schema and field metadata. Names, types, flags and values come
  // from the frame, so a wrong value in the written file can't also slip into the expectation.
  auto table = FrameToArrowTable(f);
  EXPECT_TRUE(table.ok());
  std::string o = "{\"metadata\":" + pairs(table->schema.metadata) + ",\"fields\":[";
  for (size_t i = 0; i < f.Fields.size(); ++i) {
    const Field& fd = *f.Fields[i];
    if (i) o += ",";
    o += "{\"name\":" + jsQuote(fd.Name) + ",\"type\":" + jsQuote(jsTypeName(fd.Type())) +
         ",\"nullable\":" + (fd.Nullable() ? "true" : "false") + ",\"metadata\":" + pairs(table->schema.fields[i].metadata) +
         "}";
  }
  size_t rows = f.Rows();
  // A frame without rows is expected to hold no record batch at all, rather than one empty batch.
  // Its columns still print, as empty arrays.
  o += "],\"batches\":" + std::string(rows > 0 ? "1" : "0") + ",\"columns\":[";
  for (size_t i = 0; i < f.Fields.size(); ++i) {
    if (i) o += ",";
    o += "[";
    const Field& fd = *f.Fields[i];
    for (size_t r = 0; r < rows; ++r) {
      if (r) o += ",";
      // Nulls must be handled before ConcreteAt, which yields the zero value for a null element
      // and would make it look like a real 0.
      if (fd.NilAt(r)) { o += "null"; continue; }
      Value v = fd.ConcreteAt(r).first;
      // The order of the branches matters: bool is an integral type too, so it has to be caught
      // before the integer branch or true would print as "1".
      std::visit(
          [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::string>) o += jsQuote(x);
            else if constexpr (std::is_same_v<X, bool>) o += x ? "true" : "false";
            else if constexpr (std::is_floating_point_v<X>) o += jsNumber(double(x));
            else if constexpr (std::is_same_v<X, Time>) o += "\"" + std::to_string(x.nanos) + "\"";
            else if constexpr (std::is_same_v<X, RawJSON>) o += hex(x.bytes);
            else if constexpr (std::is_same_v<X, EnumItemIndex>) o += "\"" + std::to_string(uint16_t(x)) + "\"";
            else if constexpr (std::is_integral_v<X>) o += "\"" + std::to_string(x) + "\"";
            else o += "\"unexpected\"";
          },
          v);
    }
    o += "]";
  }
  return o + "]}";
}

// Where the reader script and its modules live. An empty skipReason means the reader can be run.
struct Node {
  std::string script;
  std::string modules;
  std::string skipReason;
};

Node findNode() {
  Node n;
  // Without the variable the paths are relative, so the test then has to run from the source root.
  const char* src = std::getenv("PLUMA_SOURCE_DIR");
  std::string root = src ? src : ".";
  n.script = root + "/tests/data/arrow_reader.js";
  n.modules = root + "/tests/node/node_modules";
  // Probes by exit status with the output discarded. The module directory is checked just when
  // node itself answers, so a single reason is reported.
  if (std::system("node --version > /dev/null 2>&1") != 0) n.skipReason = "node is not installed";
  else if (!fs::exists(n.modules + "/apache-arrow")) n.skipReason = "apache-arrow is not installed in " + n.modules;
  return n;
}

std::vector<std::string> runReader(const Node& n, const std::vector<std::string>& files) {
  // The single quotes keep paths with spaces in one piece for the shell, and the variable is set
  // for this one command.
  std::string cmd = "ARROW_NODE_MODULES='" + n.modules + "' node '" + n.script + "'";
  // The caller compares lines with frames by index, so the files must be passed in frame order.
  for (const auto& f : files) cmd += " '" + f + "'";
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  // An empty result fails the caller's line count check, so a reader that can't be started doesn't
  // pass as success.
  if (!p) return lines;
  std::string all;
  char buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, got);
  // pclose returns the child's wait status, and 0 means it exited normally with code 0. The pipe
  // has been read to its end by now, so the child isn't left blocked on a full pipe.
  EXPECT_EQ(pclose(p), 0) << "node reader failed";
  std::istringstream in(all);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(Arrow, IndependentReaderSeesEveryValue) {
  Node node = findNode();
  if (!node.skipReason.empty()) PLUMA_SKIP_WITHOUT_PEER() << node.skipReason;
  auto frames = TestFrames();
  // The process id keeps test runs going on at the same time from sharing a directory.
  fs::path dir = fs::temp_directory_path() / ("pluma-arrow-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::string> files;
  for (size_t i = 0; i < frames.size(); ++i) {
    auto bytes = frames[i].frame->MarshalArrow();
    ASSERT_TRUE(bytes.ok()) << frames[i].name << ": " << bytes.error().Message();
    files.push_back((dir / (std::to_string(i) + ".arrow")).string());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reader opens it.
    std::ofstream(files.back(), std::ios::binary) << *bytes;
  }
  auto lines = runReader(node, files);
  // Must be an assertion that stops the test, because the loop below indexes lines by frame
  // number.
  ASSERT_EQ(lines.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(lines[i], expectedDump(*frames[i].frame)) << frames[i].name;
  fs::remove_all(dir);
}

TEST(Arrow, LayoutBasics) {
  Frame f("x");
  auto b = f.MarshalArrow();
  ASSERT_TRUE(b.ok());
  // The six-byte magic stands at both ends of an Arrow file, even when the frame has no fields.
  EXPECT_EQ(b->substr(0, 6), "ARROW1");
  EXPECT_EQ(b->substr(b->size() - 6), "ARROW1");
  EXPECT_EQ(b->size() % 2, 0u);
  auto t = FrameToArrowTable(f);
  ASSERT_TRUE(t.ok());
  // An empty refId is still written as a key, after the name.
  EXPECT_EQ(t->schema.metadata, (arrow::Metadata{{"name", "x"}, {"refId", ""}}));

  // NaN is a value and not a null, so of these three elements just the middle one counts as null.
  Frame g("", {NewField<std::optional<double>>("v", std::nullopt, {1.0, std::nullopt, NAN})});
  auto gt = FrameToArrowTable(g);
  ASSERT_TRUE(gt.ok());
  EXPECT_EQ(gt->columns[0].nullCount, 1);
  EXPECT_TRUE(gt->schema.fields[0].nullable);
  EXPECT_EQ(gt->schema.fields[0].metadata, (arrow::Metadata{{"tstype", "number"}}));
  // Re-encoding into a reused buffer gives the same bytes.
  std::string out;
  // An error converts to true, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(MarshalArrowTo(g, out));
  std::string first = out;
  ASSERT_FALSE(MarshalArrowTo(g, out));
  EXPECT_EQ(out, first);
  EXPECT_EQ(out, *g.MarshalArrow());
}

// A writing thread keeps the schema message of the last schema it wrote:
// frames of other schemas in between, and the same schema again, give the
// bytes a fresh thread writes.
TEST(Arrow, BytesDoNotDependOnWhatTheThreadWroteBefore) {
  auto frames = TestFrames();
  auto onFreshThread = [](const Frame& f) {
    std::string out;
    std::thread([&] { ASSERT_FALSE(MarshalArrowTo(f, out)); }).join();
    return out;
  };
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& tf : frames) {
      SCOPED_TRACE(tf.name);
      auto bytes = tf.frame->MarshalArrow();
      ASSERT_TRUE(bytes.ok());
      EXPECT_EQ(*bytes, onFreshThread(*tf.frame));
      auto again = tf.frame->MarshalArrow();
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(*again, *bytes);
    }
}

TEST(Arrow, Errors) {
  Frame unequal("u", {NewField<int64_t>("a", {}, {1, 2}), NewField<int64_t>("b", {}, {1, 2, 3})});
  // Field 0 sets the expected length, and the message names the first field that differs from it.
  EXPECT_EQ(unequal.MarshalArrow().error().Message(),
            "frame has different field lengths, field 0 is len 2 but field 1 is len 3");
  Frame absent("n", {nullptr});
  EXPECT_EQ(absent.MarshalArrow().error().Message(), "frame's field at index 0 is nil");
  Frame nanMeta("m");
  QueryStat s;
  // The frame's meta is written as JSON, which can't hold NaN, so the JSON writer's error comes
  // out of the Arrow call.
  s.Value = NAN;
  nanMeta.SetMeta(FrameMeta{.Stats = {s}});
  EXPECT_EQ(nanMeta.MarshalArrow().error().Message(), "json: unsupported value: NaN");
  // One null frame fails the whole list, although the frame before it could be encoded.
  Frames list = {std::make_shared<Frame>("a"), nullptr};
  EXPECT_EQ(MarshalArrow(list).error().Message(), "frame can not be nil");
  // The list form gives one encoded result per frame, not one joined file.
  auto ok = MarshalArrow(Frames{std::make_shared<Frame>("a"), std::make_shared<Frame>("b")});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 2u);
}

}  // namespace
}  // namespace data
