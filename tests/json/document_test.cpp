#include "json/document.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "json/parse.h"
#include "json/write.h"

namespace {

// The text in a heap block of exactly its size, so that a read past the
// end is caught by the address sanitizer.
struct ExactText {
  explicit ExactText(const std::string& s) : size(s.size()), bytes(new char[s.size() ? s.size() : 1]) {
    std::memcpy(bytes.get(), s.data(), s.size());
  }
  std::string_view view() const { return {bytes.get(), size}; }
  size_t size;
  std::unique_ptr<char[]> bytes;
};

std::string docText(const json::Document& d, bool sorted = false) {
  std::string out;
  json::WriteOptions o;
  o.sortKeys = sorted;
  if (auto e = json::AppendDocValue(out, d.root(), o)) return "error: " + e.Message();
  return out;
}

std::string valueText(const json::Value& v, bool sorted = false) {
  json::WriteOptions o;
  o.sortKeys = sorted;
  auto w = json::Write(v, o);
  return w.ok() ? *w : "error: " + w.error().Message();
}

// The document reads every text as json::Parse does: the same value, the
// same member order, the same error.
void expectSameAsParse(const std::string& text) {
  ExactText exact(text);
  auto doc = json::Document::Parse(exact.view());
  auto value = json::Parse(text);
  ASSERT_EQ(doc.ok(), value.ok()) << text;
  if (!value.ok()) {
    EXPECT_EQ(doc.error().Message(), value.error().Message()) << text;
    return;
  }
  EXPECT_EQ(docText(**doc), valueText(*value)) << text;
  EXPECT_EQ(docText(**doc, true), valueText(*value, true)) << text;
  EXPECT_EQ((*doc)->root().toValue(), *value) << text;
}

TEST(DocumentTest, ReadsTextsAsTheParserDoes) {
  const char* cases[] = {
      "null", " true ", "-0.5e2", "123456789012345678901234567890", "[18446744073709551616]",
      "[-9223372036854775809, 1e-400]", R"({"b":1,"a":[1,2,{}],"c":"x"})", R"({"a":1,"b":2,"a":3})",
      R"({"a":{"x":1},"b":2,"a":[3]})", R"(["\ud83d\ude00 \u00e9 \/", "plain", "tab\there"])",
      R"(["\ud800x"])", R"(["<&>"])", R"({"k\u0065y":"v\"q","key":2})", "[-0,-0.0,-0e0,-0.000,0]",
      "  [ 1 , 2 ]  ", "{}", "[]", "[[],{},[[]]]", R"({"":""})",
      // Invalid texts.
      "", "   ", "{", "[1,]", "[1 2]", "01", "[01]", "[1.]", "-", "nul", "[nul]", "[truex]", "[true x]",
      "{\"a\" 1}", "{\"a\":}", "{,}", "[,1]", "{\"a\":1,}", "{1:2}", "\"\xff\"", "[\"\xed\xa0\x80\"]",
      "[\"a\tb\"]", "1 2", "[1e400]", "{} x", "[1,x]", "[\"abc\"def]", "[\"abc\" \"def\"]", "[1]]", "[[1]",
      "{\"a\":1}}", "[\"unterminated]", "[\"bad \\x escape\"]",
  };
  for (const char* c : cases) expectSameAsParse(c);
}

TEST(DocumentTest, DuplicateKeysInLargeObjects) {
  std::string obj = "{";
  for (int i = 0; i < 100; i++) obj += "\"k" + std::to_string(i % 60) + "\":" + std::to_string(i) + ",";
  obj += "\"last\":true}";
  expectSameAsParse(obj);
}

TEST(DocumentTest, NestingUpToTheLimit) {
  for (size_t depth : {json::kMaxDepth, json::kMaxDepth + 1, size_t{100000}}) {
    expectSameAsParse(std::string(depth, '[') + std::string(depth, ']'));
    std::string objs;
    for (size_t i = 0; i < depth; i++) objs += "{\"a\":";
    expectSameAsParse(objs + "1" + std::string(depth, '}'));
  }
}

// Records of a list mostly repeat their predecessor's keys; a record that
// stops doing so, or repeats a key of its own, is read as the parser reads it.
TEST(DocumentTest, RecordsThatRepeatOrBreakTheirPredecessorsKeys) {
  const char* cases[] = {
      R"([{"a":1,"b":2},{"a":3,"b":4},{"a":5,"b":6}])",
      R"([{"a":1,"b":2},{"a":3,"a":4}])",
      R"([{"a":1,"b":2},{"a":1,"b":2,"a":5}])",
      R"([{"a":1,"b":2},{"b":1,"a":2,"b":3}])",
      R"([{"a":1,"b":2},{"a":{"a":1,"a":2},"b":3,"a":9}])",
      R"({"x":{"p":1,"q":2},"y":{"p":3,"q":4,"p":5},"x":{"q":0}})",
      R"([{"ab":1,"abcdefghij":2},{"ab":1,"abcdefghiX":2,"abcdefghij":3,"abcdefghiX":4}])",
      R"([{"a":1,"b":2},{"a":3,"b":4,"a":5}])",
      R"([{"a":1},{},{"a":2,"a":3},[{"a":4}],{"a":5,"b":1,"a":6}])",
      R"({"a":1,"a":2})",
  };
  for (const char* c : cases) expectSameAsParse(c);
}

// Texts far denser or larger than a typical answer: the node block grows,
// and a list closing at the end moves its whole range at once.
TEST(DocumentTest, DenseAndLargeTexts) {
  std::string zeros = "[0";
  for (int i = 0; i < 200000; i++) zeros += ",0";
  zeros += "]";
  expectSameAsParse(zeros);
  expectSameAsParse("[" + zeros + "," + zeros + "]");
  std::string empties = "[";
  for (int i = 0; i < 50000; i++) empties += i ? ",[]" : "[]";
  expectSameAsParse(empties + "]");
  std::string rows = "[";
  for (int i = 0; i < 60000; i++) {
    if (i) rows += ',';
    rows += R"({"id":)" + std::to_string(i) + R"(,"name":"user-)" + std::to_string(i) + R"(","tags":[1,2],"ok":true)";
    if (i == 41234) rows += R"(,"id":-1)";
    rows += '}';
  }
  expectSameAsParse(rows + "]");
}

// Texts without escapes are the parsed bytes themselves; escaped ones are
// decoded once.
TEST(DocumentTest, TextsAreBorrowedFromTheBody) {
  const std::string text = R"({"name":"plain","esc\"aped":"a\nb"})";
  auto doc = json::Document::Parse(text);
  ASSERT_TRUE(doc.ok());
  json::DocValue root = (*doc)->root();
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(root.keyAt(0).data(), text.data() + 2);
  EXPECT_EQ(root.at(0).asString().data(), text.data() + 9);
  EXPECT_EQ(root.keyAt(1), "esc\"aped");
  EXPECT_EQ(root.find("esc\"aped").asString(), "a\nb");
  EXPECT_FALSE(root.find("missing").valid());
  EXPECT_EQ(root.find("name").asString(), "plain");
}

TEST(DocumentTest, ValuesBuiltInCode) {
  auto v = json::Parse(R"({"a":[1,"x",{"b":null,"c":false}],"d":-0.0,"e":"\u00e9"})");
  ASSERT_TRUE(v.ok());
  auto doc = json::Document::FromValue(*v);
  EXPECT_EQ(docText(*doc), valueText(*v));
  EXPECT_EQ(doc->root().toValue(), *v);
  EXPECT_FALSE(doc->plainNumbers());  // -0.0 would not read back as itself
  EXPECT_EQ(docText(*json::Document::FromValue(json::Value("t"))), "\"t\"");
}

// A result composed over a base keeps the base's values where they are,
// whether the base was parsed or built in code.
TEST(DocumentTest, ComposedOverABase) {
  const std::string text = R"({"name":"n\u00e9","list":[1,{"x":"y"}],"obj":{"a":true}})";
  auto parsed = json::Document::Parse(text);
  ASSERT_TRUE(parsed.ok());
  auto built = json::Document::FromValue(*json::Parse(text));
  for (const json::Document* base : {parsed->get(), built.get()}) {
    json::DocValue root = base->root();
    json::DocumentComposer c(base);
    c.beginArray();
    c.borrowed(root.find("list"));
    c.beginObject();
    c.key("renamed");
    c.borrowed(root.find("name"));
    c.key("o");
    c.borrowed(root.find("obj"));
    c.key("n");
    c.number(-2.5);
    c.key("s");
    c.string("new");
    c.end();
    c.borrowed(root.find("list").at(1).find("x"));
    c.end();
    auto doc = c.finish();
    EXPECT_EQ(docText(*doc), R"([[1,{"x":"y"}],{"renamed":"n)" "\xc3\xa9" R"(","o":{"a":true},"n":-2.5,"s":"new"},"y"])")
        << (base == built.get() ? "built" : "parsed");
    EXPECT_EQ(doc->root().at(1).find("o").find("a").asBool(), true);
  }
}

// Random documents of all kinds and sizes (some over 64 KiB), valid and
// with one byte damaged.
TEST(DocumentTest, RandomTextsAgreeWithTheParser) {
  std::mt19937 rng(20270104);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const char* scalars[] = {"0", "-0", "1.5e3", "-12", "true", "false", "null", "\"\"", "\"abc\"",
                           "\"\\u00e9\\n\"", "\"\xc3\xa9\"", "123456789012345678901", "4.9e-324"};
  for (int round = 0; round < 60; round++) {
    std::string s;
    const size_t target = round % 10 == 0 ? 70000 : pick(300);
    std::vector<char> open;
    auto value = [&](auto& self, int depth) -> void {
      size_t k = pick(depth > 6 ? 2 : 4);
      if (k < 2) {
        s += scalars[pick(std::size(scalars))];
      } else if (k == 2) {
        s += '[';
        for (size_t i = 0, n = pick(6); i < n || (s.size() < target && depth == 0); i++) {
          if (i) s += pick(4) ? "," : " , ";
          self(self, depth + 1);
        }
        s += ']';
      } else {
        s += '{';
        for (size_t i = 0, n = pick(6); i < n; i++) {
          if (i) s += ',';
          s += "\"k" + std::to_string(pick(5)) + "\":";
          self(self, depth + 1);
        }
        s += '}';
      }
    };
    value(value, 0);
    expectSameAsParse(s);
    std::string damaged = s;
    damaged[pick(damaged.size())] = "[]{},:\"x1 \\"[pick(12)];
    expectSameAsParse(damaged);
  }
}

}  // namespace

// Elements read one at a time from a long list: each is the document of
// its value alone, escaped texts and keys included (their decoded buffer
// grows with the elements, not with the rest of the list), and a value
// that is not valid gives nothing without spoiling the next read.
TEST(DocumentTest, ElementsReadOneAtATime) {
  const std::string list = std::string(R"({"id":1,"a\\b":{"k":0},"n\u00e9":"x\ty"}, )") + R"({"id":2} ,{"id":)" +
                           R"(3,"s":"\"q\""}, {"bad":tru}, {"id":4})" + std::string(4096, ' ');
  json::ElementReader reader;
  size_t at = 0;
  std::vector<std::string> read;
  for (int i = 0; i < 5; i++) {
    size_t used = 0;
    const json::Document* d = reader.read(std::string_view(list).substr(at), 1, &used);
    if (!d) {
      read.push_back("invalid");
      at = list.find('}', at) + 1;
    } else {
      read.push_back(*json::Write(d->root().toValue()));
      at += used;
    }
    while (at < list.size() && (list[at] == ',' || list[at] == ' ')) at++;
  }
  EXPECT_EQ(read, (std::vector<std::string>{R"({"id":1,"a\\b":{"k":0},"né":"x\ty"})", R"({"id":2})",
                                            R"({"id":3,"s":"\"q\""})", "invalid", R"({"id":4})"}));
}
