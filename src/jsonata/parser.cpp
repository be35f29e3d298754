/*
 * Turns JSONata source text into a tree of nodes owned by a Program, in two passes. Parser pulls
 * tokens from Lexer one at a time, telling it whether a slash can start a regex at that point, and
 * builds a raw tree by operator precedence. Rewriter then walks that tree bottom-up, flattens
 * dots, predicates, sorts and variable bindings into Path nodes with steps and stages, and ties
 * each parent reference to the step that must remember its parent. The passes share the Program,
 * which makes the nodes and slots, and both report errors by throwing Error through fail.
 */
#include "jsonata/parser.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/strings.h"
#include "jsonata/error.h"
#include "jsonata/stack_guard.h"

namespace jsonata {

// Defined here, where re2.h is included, because destroying the owned matcher needs the complete
// RE2 type.
RegexLit::~RegexLit() = default;

namespace {

enum class TokType { Operator, Name, Variable, String, Number, Value, Regex, End };

// One lexical unit. For Name, Variable, String and Regex tokens, value holds the text without its
// delimiters or leading '$'.
struct Token {
  TokType type = TokType::End;
  std::string value;
  // The number of a Number token. For a Value token it is a code instead: 0 for null, 1 for true,
  // 2 for false.
  double num = 0;
  // Offset just past the token, not its start: in "a + b" the '+' has position 3. Node and error
  // positions inherit this convention.
  int position = 0;
  std::string flags;  // regex
};

// strchr also finds the terminating zero of its list, so without the second test a zero byte in
// the source would count as an operator.
bool isOperatorChar(char c) { return std::strchr(".[]{}(),@#;:?+-*/%|=<>^&!~", c) != nullptr && c != 0; }

// Never returns, so callers need no return statement after it. An empty value leaves hasValue as
// Error's constructor set it.
[[noreturn]] void fail(const char* code, int position, const std::string& token = {}, const std::string& value = {}) {
  Error e(code, position, token);
  if (!value.empty()) {
    e.value = value;
    e.hasValue = true;
  }
  throw e;
}

// Adds quotes without escaping, which is enough for the operator ids that advance passes in.
std::string jsonQuote(const std::string& s) { return "\"" + s + "\""; }

class Lexer {
 public:
  // Keeps a view, not a copy, so the text must outlive the lexer; parse passes it the Program's
  // own copy of the source.
  explicit Lexer(std::string_view src) : s_(src) {}
  size_t pos() const { return pos_; }

  // prefix=true: a '/' here is division, not the start of a regex.
  Token next(bool prefix) {
    Token t;
    skipSpaceAndComments();
    if (pos_ >= s_.size()) { t.type = TokType::End; t.position = static_cast<int>(s_.size()); return t; }
    char c = s_[pos_];
    if (!prefix && c == '/') {
      ++pos_;
      return scanRegex();
    }
    // Two-character operators are tried before single ones; otherwise "a:=1" would be split into
    // ':' and '='. At the end of the text compare sees one character and matches none of them.
    static const char* kTwo[] = {"..", ":=", "!=", ">=", "<=", "**", "~>", "?:", "??"};
    for (const char* two : kTwo) {
      if (s_.compare(pos_, 2, two) == 0) {
        pos_ += 2;
        return op(two);
      }
    }
    if (isOperatorChar(c)) {
      ++pos_;
      return op(std::string(1, c));
    }
    if (c == '"' || c == '\'') return scanString(c);
    if (c >= '0' && c <= '9') return scanNumber();
    // A back-quoted name is taken literally, with no escapes, and skips the keyword tests below,
    // so `and` in back quotes is a plain field name.
    if (c == '`') {
      ++pos_;
      size_t end = s_.find('`', pos_);
      if (end == std::string_view::npos) {
        pos_ = s_.size();
        fail("S0105", static_cast<int>(pos_));
      }
      t.type = TokType::Name;
      t.value = std::string(s_.substr(pos_, end - pos_));
      pos_ = end + 1;
      t.position = static_cast<int>(pos_);
      return t;
    }
    // A name runs to the next blank or operator character, so digits, quotes and non-ASCII bytes
    // are allowed inside it.
    size_t i = pos_;
    while (i < s_.size() && !std::strchr(" \t\n\r\v", s_[i]) && !isOperatorChar(s_[i])) ++i;
    // A lone '$' gives an empty variable name, and "$$" gives the name "$".
    if (s_[pos_] == '$') {
      t.type = TokType::Variable;
      t.value = std::string(s_.substr(pos_ + 1, i - pos_ - 1));
      pos_ = i;
      t.position = static_cast<int>(pos_);
      return t;
    }
    std::string name(s_.substr(pos_, i - pos_));
    pos_ = i;
    t.position = static_cast<int>(pos_);
    // These words come out as operators wherever they stand; nud turns them back into field names
    // where an operand is expected.
    if (name == "and" || name == "or" || name == "in") { t.type = TokType::Operator; t.value = name; return t; }
    if (name == "true" || name == "false" || name == "null") {
      t.type = TokType::Value;
      t.value = name;
      t.num = name == "null" ? 0 : name == "true" ? 1 : 2;
      return t;
    }
    t.type = TokType::Name;
    t.value = name;
    return t;
  }

  // Skips blanks and comments but consumes no token, so right after it pos() is the offset of the
  // character returned. Gives 0 at the end of the text.
  char peekChar() {
    skipSpaceAndComments();
    return pos_ < s_.size() ? s_[pos_] : 0;
  }

  // Raw text of a function signature starting at '<' (at or after pos_).
  std::string takeSignature() {
    // Counts nested angle brackets and stops after the one that closes the first: "<a<n>:n>" goes
    // to depth 2, back to 1, and ends at 0. A '{' also stops it and is left unread, so an
    // unbalanced signature doesn't swallow the function body.
    skipSpaceAndComments();
    size_t start = pos_;
    int depth = 0;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '<') ++depth;
      else if (c == '>' && --depth == 0) break;
      else if (c == '{') { --pos_; break; }
    }
    std::string sig;
    for (size_t i = start; i < pos_; ++i)
      if (!std::strchr(" \t\n\r\v", s_[i])) sig += s_[i];
    return sig;
  }

 private:
  // The caller must have moved pos_ past the operator already, since the position is read from it.
  Token op(std::string v) {
    Token t;
    t.type = TokType::Operator;
    t.value = std::move(v);
    t.position = static_cast<int>(pos_);
    return t;
  }

  void skipSpaceAndComments() {
    for (;;) {
      while (pos_ < s_.size() && std::strchr(" \t\n\r\v", s_[pos_]) && s_[pos_]) ++pos_;
      if (pos_ + 1 < s_.size() && s_[pos_] == '/' && s_[pos_ + 1] == '*') {
        size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
          pos_ = s_.size();
          fail("S0106", static_cast<int>(pos_));
        }
        pos_ = end + 2;
        continue;
      }
      return;
    }
  }

  // Starts just past the opening slash. Brackets of all three kinds share one depth counter, and a
  // slash inside them doesn't close the regex: /a[/]b/ gives the source "a[/]b".
  Token scanRegex() {
    size_t start = pos_;
    int depth = 0;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '/' && depth == 0) {
        // Counts the backslashes right before the slash. An odd count means the slash is escaped
        // and belongs to the pattern; an even count means the backslashes escape each other and
        // the slash closes it.
        size_t bs = 0;
        while (pos_ >= bs + 1 && s_[pos_ - bs - 1] == '\\') ++bs;
        if (bs % 2 == 0) {
          Token t;
          t.type = TokType::Regex;
          t.value = std::string(s_.substr(start, pos_ - start));
          if (t.value.empty()) fail("S0301", static_cast<int>(pos_));
          ++pos_;
          // Takes only the letters i and m as flags; whatever follows them starts the next token.
          size_t fs = pos_;
          while (pos_ < s_.size() && (s_[pos_] == 'i' || s_[pos_] == 'm')) ++pos_;
          t.flags = std::string(s_.substr(fs, pos_ - fs));
          t.position = static_cast<int>(pos_);
          return t;
        }
      }
      bool escaped = pos_ > 0 && s_[pos_ - 1] == '\\';
      if ((c == '(' || c == '[' || c == '{') && !escaped) ++depth;
      if ((c == ')' || c == ']' || c == '}') && !escaped) --depth;
      ++pos_;
    }
    fail("S0302", static_cast<int>(pos_));
  }

  // Starts on the opening quote. The escapes accepted are those of JSON whichever quote is used,
  // and others fail with S0103. A text that ends before the closing quote, even right after a
  // backslash, fails with S0101.
  Token scanString(char quote) {
    ++pos_;
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) break;
        char e = s_[pos_];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            // Reads four hex digits at the given offset into cp; returns false when the text is
            // too short or a character isn't a hex digit.
            auto hex4 = [&](size_t at, uint32_t& cp) {
              if (at + 4 > s_.size()) return false;
              cp = 0;
              for (size_t k = at; k < at + 4; ++k) {
                char h = s_[k];
                cp <<= 4;
                if (h >= '0' && h <= '9') cp |= static_cast<uint32_t>(h - '0');
                else if (h >= 'a' && h <= 'f') cp |= static_cast<uint32_t>(h - 'a' + 10);
                else if (h >= 'A' && h <= 'F') cp |= static_cast<uint32_t>(h - 'A' + 10);
                else return false;
              }
              return true;
            };
            uint32_t cp;
            if (!hex4(pos_ + 1, cp)) fail("S0104", static_cast<int>(pos_));
            // Leaves pos_ on the last hex digit; the common increment after the switch steps past
            // it.
            pos_ += 4;
            // A high surrogate followed by an escaped low one makes a single code point: D83D and
            // DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. If the second escape isn't a low
            // surrogate, it is left for the next round of the loop.
            if (cp >= 0xD800 && cp < 0xDC00 && s_.compare(pos_ + 1, 2, "\\u") == 0) {
              uint32_t lo;
              if (hex4(pos_ + 3, lo) && lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                pos_ += 6;
              }
            }
            base::AppendUTF8(out, cp);
            break;
          }
          default: fail("S0103", static_cast<int>(pos_), std::string(1, e));
        }
        ++pos_;
      } else if (c == quote) {
        ++pos_;
        Token t;
        t.type = TokType::String;
        t.value = std::move(out);
        t.position = static_cast<int>(pos_);
        return t;
      } else {
        out += c;
        ++pos_;
      }
    }
    fail("S0101", static_cast<int>(pos_));
  }

  // A leading zero stands alone, so "012" scans as 0 and then 12, which the parser rejects. There
  // is no sign here: a minus is a separate operator that becomes a Negate node.
  Token scanNumber() {
    size_t i = pos_;
    if (s_[i] == '0') ++i;
    else while (i < s_.size() && isdigit(static_cast<unsigned char>(s_[i]))) ++i;
    // The dot belongs to the number only when a digit follows, which lets "1..5" scan as 1, "..",
    // 5.
    if (i + 1 < s_.size() && s_[i] == '.' && isdigit(static_cast<unsigned char>(s_[i + 1]))) {
      ++i;
      while (i < s_.size() && isdigit(static_cast<unsigned char>(s_[i]))) ++i;
    }
    // The exponent is taken only if it has at least one digit; otherwise the 'e' is left to start
    // a name.
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      size_t j = i + 1;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (j < s_.size() && isdigit(static_cast<unsigned char>(s_[j]))) {
        while (j < s_.size() && isdigit(static_cast<unsigned char>(s_[j]))) ++j;
        i = j;
      }
    }
    std::string text(s_.substr(pos_, i - pos_));
    double d = std::strtod(text.c_str(), nullptr);
    pos_ = i;
    // strtod gives infinity on overflow, so a literal such as 1e999 fails here instead of entering
    // the tree.
    if (!std::isfinite(d)) fail("S0102", static_cast<int>(pos_), text);
    Token t;
    t.type = TokType::Number;
    t.num = d;
    t.value = text;
    t.position = static_cast<int>(pos_);
    return t;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Higher numbers bind tighter; -1 means the operator is unknown. An entry here isn't enough to
// make an operator infix: lbp has its own list, so a new infix operator must be added to both.
int bindingPower(const std::string& id) {
  static const struct { const char* op; int bp; } kTable[] = {
      {".", 75}, {"[", 80}, {"]", 0}, {"{", 70}, {"}", 0}, {"(", 80}, {")", 0}, {",", 0}, {"@", 80},
      {"#", 80}, {";", 80}, {":", 80}, {"?", 20}, {"+", 50}, {"-", 50}, {"*", 60}, {"/", 60},
      {"%", 60}, {"|", 20}, {"=", 40}, {"<", 40}, {">", 40}, {"^", 40}, {"**", 60}, {"..", 20},
      {":=", 10}, {"!=", 40}, {"<=", 40}, {">=", 40}, {"~>", 40}, {"?:", 40}, {"??", 40},
      {"and", 30}, {"or", 25}, {"in", 40}, {"&", 50}, {"!", 0}, {"~", 0}};
  for (const auto& e : kTable)
    if (id == e.op) return e.bp;
  return -1;
}

// Operator precedence parser with one token of lookahead. nud builds a node from the token that
// starts an expression, and led extends the operand to its left. When either is called, t has
// already been consumed and cur_ is the token after it.
class Parser {
 public:
  Parser(std::string_view src, Program& prog) : src_(src), lex_(src), prog_(prog) {}

  Node* parseAll() {
    advance("", false);
    Node* expr = expression(0);
    // expression stops at the first token that can't continue it, so anything left over, as in "a
    // b", is an error.
    if (cur_.type != TokType::End) fail("S0201", cur_.position, cur_.value);
    return expr;
  }

 private:
  // Gives the text that grammar checks compare with. Literals and names get a fixed id, so a
  // string whose content is ")" can't be mistaken for a closing bracket.
  std::string id(const Token& t) const {
    switch (t.type) {
      case TokType::Operator: return t.value;
      case TokType::Name:
      case TokType::Variable: return "(name)";
      case TokType::String:
      case TokType::Number:
      case TokType::Value: return "(literal)";
      case TokType::Regex: return "(regex)";
      case TokType::End: return "(end)";
    }
    return "";
  }

  // Checks that the current token is the expected one, then reads the next. infix must be true
  // when the token just passed completes an operand, so that a following '/' is read as division;
  // otherwise it starts a regex.
  void advance(const std::string& expect = "", bool infix = false) {
    if (!expect.empty() && curId_ != expect) {
      if (cur_.type == TokType::End) fail("S0203", cur_.position, cur_.value, jsonQuote(expect));
      fail("S0202", cur_.position, cur_.value, jsonQuote(expect));
    }
    cur_ = lex_.next(infix);
    curId_ = id(cur_);
    // '!' and '~' have table entries but are valid only as part of "!=" and "~>", so alone they
    // are refused.
    if (cur_.type == TokType::Operator && (bindingPower(cur_.value) < 0 || cur_.value == "!" || cur_.value == "~")) fail("S0204", cur_.position, cur_.value);
  }

  // Zero means the token can't continue an expression, which ends the loop in expression.
  // Separators such as ':', ';' and ".." get 0 here whatever power the table gives them, and are
  // handled by the construct that expects them.
  int lbp() const {
    if (cur_.type != TokType::Operator) return 0;
    static const char* kInfix[] = {".", "+", "-", "*", "/", "%", "=", "<", ">", "!=", "<=", ">=", "&", "and", "or",
                                   "in", "~>", "??", "(", "[", "^", "{", ":=", "@", "#", "?", "?:"};
    for (const char* op : kInfix)
      if (cur_.value == op) return bindingPower(cur_.value);
    return 0;
  }

  // Parses operators that bind tighter than rbp. In "1+2*3" the right side of '+' is read with 50,
  // and '*' at 60 still joins it, giving 1+(2*3). In "1-2-3" the second '-' isn't above 50, so the
  // result is (1-2)-3.
  Node* expression(int rbp) {
    // The counter bounds nesting, and the stack check covers threads whose stack would run out
    // sooner. The counter isn't restored on a throw, which ends the whole parse.
    if (++depth_ > 4000 || stackNearlyExhausted()) fail("U1001", cur_.position);
    // A copy is needed because advance overwrites cur_ while nud and led still read t.
    Token t = cur_;
    advance("", true);
    Node* left = nud(t);
    while (rbp < lbp()) {
      t = cur_;
      advance();
      left = led(t, left);
    }
    --depth_;
    return left;
  }

  Node* nud(const Token& t) {
    switch (t.type) {
      case TokType::Name: {
        Node* n = prog_.make(NodeType::Name, t.position);
        n->value = t.value;
        return n;
      }
      case TokType::Variable: {
        Node* n = prog_.make(NodeType::Variable, t.position);
        n->value = t.value;
        return n;
      }
      case TokType::String: {
        Node* n = prog_.make(NodeType::String, t.position);
        n->value = t.value;
        return n;
      }
      case TokType::Number: {
        Node* n = prog_.make(NodeType::Number, t.position);
        n->number = t.num;
        n->value = t.value;
        return n;
      }
      case TokType::Value: {
        Node* n = prog_.make(NodeType::Value, t.position);
        n->number = t.num;
        n->value = t.value;
        return n;
      }
      case TokType::Regex: {
        Node* n = prog_.make(NodeType::Regex, t.position);
        n->value = t.value;
        n->regex = std::make_unique<RegexLit>();
        n->regex->source = t.value;
        n->regex->flags = t.flags;
        RE2::Options opt;
        // RE2 would otherwise log bad patterns itself; the failure is reported through the Error
        // thrown below.
        opt.set_log_errors(false);
        opt.set_max_mem(8 << 20);
        std::string prefix;
        // The flags become inline groups in front of the pattern, so "im" gives the prefix
        // "(?i)(?m)".
        if (t.flags.find('i') != std::string::npos) prefix += "(?i)";
        if (t.flags.find('m') != std::string::npos) prefix += "(?m)";
        n->regex->re = std::make_unique<RE2>(prefix + translateRegex(t.value), opt);
        // An invalid pattern therefore fails when the expression is compiled, with RE2's own
        // message in extra.
        if (!n->regex->re->ok()) {
          Error e("S0303", t.position, t.value);
          e.extra = n->regex->re->error();
          throw e;
        }
        return n;
      }
      case TokType::End: fail("S0207", t.position, "(end)");
      case TokType::Operator: break;
    }
    const std::string& v = t.value;
    // In operand position these words are field names: "and and and" parses as the field and, the
    // operator, and the field again.
    if (v == "and" || v == "or" || v == "in") {
      Node* n = prog_.make(NodeType::Name, t.position);
      n->value = v;
      return n;
    }
    if (v == "-") {
      Node* n = prog_.make(NodeType::Negate, t.position);
      // 70 lies between '*' at 60 and '.' at 75, so -a.b negates a.b, while -a*b is (-a)*b.
      n->expr = expression(70);
      return n;
    }
    if (v == "*") return prog_.make(NodeType::Wildcard, t.position);
    if (v == "**") return prog_.make(NodeType::Descendant, t.position);
    if (v == "%") return prog_.make(NodeType::Parent, t.position);
    if (v == "(") {
      Node* n = prog_.make(NodeType::Block, t.position);
      // The test at the top of the loop allows an empty block and a trailing semicolon, as in "(a;
      // b;)".
      while (curId_ != ")") {
        n->items.push_back(expression(0));
        if (curId_ != ";") break;
        advance(";");
      }
      advance(")", true);
      return n;
    }
    if (v == "[") {
      Node* n = prog_.make(NodeType::ArrayCons, t.position);
      if (curId_ != "]") {
        for (;;) {
          Node* item = expression(0);
          // A range is recognised only here, as an array item: expression stops at ".." because
          // lbp gives it 0. "[1..3, 7]" has two items, the first a Range node.
          if (curId_ == "..") {
            Node* r = prog_.make(NodeType::Binary, cur_.position);
            r->op = BinOp::Range;
            r->value = "..";
            r->lhs = item;
            advance("..");
            r->rhs = expression(0);
            item = r;
          }
          n->items.push_back(item);
          if (curId_ != ",") break;
          advance(",");
        }
      }
      advance("]", true);
      return n;
    }
    if (v == "{") {
      Node* n = prog_.make(NodeType::ObjectCons, t.position);
      objectPairs(n->pairs);
      return n;
    }
    if (v == "|") {
      Node* n = prog_.make(NodeType::Transform, t.position);
      // The pattern between the first two bars goes into expr, the update into then, and the
      // optional part after a comma into otherwise.
      n->expr = expression(0);
      advance("|");
      n->then = expression(0);
      if (curId_ == ",") {
        advance(",");
        n->otherwise = expression(0);
      }
      advance("|");
      return n;
    }
    fail("S0211", t.position, v);
  }

  // Shared by object constructors and grouping. The opening brace must already be consumed; the
  // closing one is consumed here. A comma must be followed by another pair.
  void objectPairs(std::vector<std::pair<Node*, Node*>>& pairs) {
    if (curId_ != "}") {
      for (;;) {
        Node* k = expression(0);
        advance(":");
        Node* v = expression(0);
        pairs.emplace_back(k, v);
        if (curId_ != ",") break;
        advance(",");
      }
    }
    advance("}", true);
  }

  Node* led(const Token& t, Node* left) {
    if (t.type != TokType::Operator) fail("S0201", t.position, t.value);
    const std::string& v = t.value;
    int bp = bindingPower(v);
    static const struct { const char* op; BinOp b; } kBin[] = {
        {"+", BinOp::Add}, {"-", BinOp::Sub}, {"*", BinOp::Mul}, {"/", BinOp::Div}, {"%", BinOp::Mod},
        {"=", BinOp::Eq}, {"!=", BinOp::Ne}, {"<", BinOp::Lt}, {"<=", BinOp::Le}, {">", BinOp::Gt},
        {">=", BinOp::Ge}, {"&", BinOp::Concat}, {"and", BinOp::And}, {"or", BinOp::Or}, {"in", BinOp::In}};
    for (const auto& b : kBin) {
      if (v == b.op) {
        Node* n = prog_.make(NodeType::Binary, t.position);
        n->op = b.b;
        n->value = v;
        n->lhs = left;
        // Passing the operator's own power makes these operators group to the left.
        n->rhs = expression(bp);
        return n;
      }
    }
    if (v == ".") {
      Node* n = prog_.make(NodeType::RawDot, t.position);
      n->lhs = left;
      n->rhs = expression(bp);
      return n;
    }
    if (v == "~>") {
      Node* n = prog_.make(NodeType::Apply, t.position);
      n->lhs = left;
      n->rhs = expression(bp);
      return n;
    }
    if (v == "??" || v == "?:") {
      Node* n = prog_.make(v == "??" ? NodeType::Coalesce : NodeType::Elvis, t.position);
      n->lhs = left;
      n->rhs = expression(0);
      return n;
    }
    if (v == "?") {
      Node* n = prog_.make(NodeType::Condition, t.position);
      n->expr = left;
      // Both branches are read with power 0, so "a ? b : c ? d : e" nests the second condition in
      // the else branch. Without a ':' otherwise isn't assigned.
      n->then = expression(0);
      if (curId_ == ":") {
        advance(":");
        n->otherwise = expression(0);
      }
      return n;
    }
    if (v == ":=") {
      if (left->type != NodeType::Variable) fail("S0212", left->position, left->value);
      Node* n = prog_.make(NodeType::Bind, t.position);
      n->lhs = left;
      // One less than the operator's power makes binding group to the right. In "$a := $b := 1"
      // the second ":=" has power 10, which is above 9, so it joins the right side; with 10 the
      // outer binding would become the left operand and fail with S0212.
      n->rhs = expression(bp - 1);
      return n;
    }
    if (v == "@" || v == "#") {
      Node* n = prog_.make(v == "@" ? NodeType::RawFocus : NodeType::RawIndex, t.position);
      n->lhs = left;
      // No operator has a power above 80, so the right side is a single operand, and "a@$v.b" is
      // (a@$v).b.
      n->rhs = expression(bp);
      if (n->rhs->type != NodeType::Variable) fail("S0214", n->rhs->position, v);
      return n;
    }
    if (v == "[") {
      // Empty brackets select nothing; they mark the node under any predicates, so a[x][] sets
      // keepArray on a.
      if (curId_ == "]") {
        Node* step = left;
        while (step && step->type == NodeType::RawPredicate) step = step->lhs;
        step->keepArray = true;
        advance("]");
        return left;
      }
      // '[' binds tighter than '.', so in "a.b[0]" the predicate belongs to b alone, not to the
      // whole path.
      Node* n = prog_.make(NodeType::RawPredicate, t.position);
      n->lhs = left;
      n->rhs = expression(bindingPower("]"));
      advance("]", true);
      return n;
    }
    if (v == "{") {
      Node* n = prog_.make(NodeType::RawGroup, t.position);
      n->lhs = left;
      objectPairs(n->pairs);
      return n;
    }
    if (v == "^") {
      advance("(");
      Node* n = prog_.make(NodeType::RawSort, t.position);
      for (;;) {
        SortTerm term;
        // A leading '<' only spells out the default order. "^(>price, name)" sorts by descending
        // price, then ascending name.
        if (curId_ == "<") advance("<");
        else if (curId_ == ">") { term.descending = true; advance(">"); }
        term.expr = expression(0);
        n->terms.push_back(term);
        if (curId_ != ",") break;
        advance(",");
      }
      advance(")");
      n->lhs = left;
      return n;
    }
    if (v == "(") return call(t, left);
    fail("S0201", t.position, v);
  }

  // Handles calls, partial application and function definitions, which look alike up to the
  // closing bracket. A '?' at the start of an argument becomes a Placeholder and turns the node
  // into a Partial.
  Node* call(const Token& t, Node* left) {
    Node* n = prog_.make(NodeType::Call, t.position);
    n->expr = left;
    if (curId_ != ")") {
      for (;;) {
        if (cur_.type == TokType::Operator && cur_.value == "?") {
          n->type = NodeType::Partial;
          n->items.push_back(prog_.make(NodeType::Placeholder, cur_.position));
          advance("?");
        } else {
          n->items.push_back(expression(0));
        }
        if (curId_ != ",") break;
        advance(",");
      }
    }
    // The two bytes are the UTF-8 form of the Greek letter lambda, accepted in place of the word
    // function.
    bool isLambda = left->type == NodeType::Name && (left->value == "function" || left->value == "\xCE\xBB");
    if (!isLambda) {
      advance(")", true);
      return n;
    }
    // For a definition the closing bracket is checked but not passed: advancing would split a
    // signature that follows it into operator tokens. Raw characters are read first, and the lexer
    // is then asked directly for the token after the signature.
    if (curId_ != ")") advance(")");
    n->type = NodeType::Lambda;
    for (size_t i = 0; i < n->items.size(); ++i) {
      Node* a = n->items[i];
      // Parameters were parsed as ordinary arguments, so anything but a plain variable is refused
      // here, with its place counted from 1.
      if (a->type != NodeType::Variable) fail("S0208", a->position, a->value, std::to_string(i + 1));
      n->params.push_back(a->value);
    }
    n->items.clear();
    if (lex_.peekChar() == '<') {
      int sigPos = static_cast<int>(lex_.pos());
      std::string sig = lex_.takeSignature();
      n->signature = std::make_unique<Signature>(Signature::parse(sig, sigPos));
    }
    cur_ = lex_.next(true);
    curId_ = id(cur_);
    advance("{");
    n->expr = expression(0);
    advance("}");
    return n;
  }

  // JavaScript regex syntax mostly matches RE2; adjust the few differences.
  static std::string translateRegex(const std::string& src) {
    std::string out;
    for (size_t i = 0; i < src.size(); ++i) {
      char c = src[i];
      if (c == '\\' && i + 1 < src.size()) {
        char d = src[i + 1];
        if (d == 'u' && i + 5 < src.size()) {
          out += "\\x{" + src.substr(i + 2, 4) + "}";
          i += 5;
          continue;
        }
        // Escapes are copied as pairs so that an escaped bracket isn't examined as the start of a
        // group.
        out += c;
        out += d;
        ++i;
        continue;
      }
      // Rewrites (?<name> to (?P<name>. Lookbehind, (?<= and (?<!, is passed on unchanged; RE2
      // doesn't support it, so it ends in S0303.
      if (c == '(' && src.compare(i, 3, "(?<") == 0 && i + 3 < src.size() && src[i + 3] != '=' && src[i + 3] != '!') {
        out += "(?P<";
        i += 2;
        continue;
      }
      out += c;
    }
    return out;
  }

  std::string_view src_;
  Lexer lex_;
  Program& prog_;
  Token cur_;
  // Must be set together with cur_, as advance and call do; the grammar checks look at this id
  // rather than the token.
  std::string curId_;
  int depth_ = 0;
};

// ---- rewrite into evaluation form ----

class Rewriter {
 public:
  explicit Rewriter(Program& p) : prog_(p) {}

  // Returns the node that stands for expr from now on. It may be another node, such as the Path
  // around a name, so callers must store the result.
  Node* process(Node* expr) {
    if (stackNearlyExhausted()) fail("U1001", expr->position);
    Node* result = nullptr;
    switch (expr->type) {
      case NodeType::RawDot: result = dot(expr); break;
      case NodeType::RawPredicate: {
        result = process(expr->lhs);
        Node* step = result;
        bool stages = false;
        // Inside a path, filters hang on the last step as stages, which keep their written order;
        // a node that isn't a path keeps them in its own predicates.
        if (result->type == NodeType::Path) {
          step = result->items.back();
          stages = true;
        }
        if (step->group) fail("S0209", expr->position);
        Node* pred = process(expr->rhs);
        if (pred->hasSeeking) {
          for (Slot* slot : pred->seekingParent) {
            // Within a predicate the current item is the step itself, so a slot at level 1 is
            // settled by that step. Higher levels drop by one for passing it and are handed on to
            // be resolved by earlier steps. Settled slots are handed on too, but at level 0
            // resolveAncestry ignores them.
            if (slot->level == 1) seekParent(step, slot);
            else slot->level--;
          }
          pushAncestry(step, pred);
        }
        if (stages) {
          Stage s;
          s.expr = pred;
          s.position = expr->position;
          step->stages.push_back(s);
        } else {
          step->predicates.push_back(pred);
        }
        break;
      }
      case NodeType::RawGroup: {
        result = process(expr->lhs);
        if (result->group) fail("S0210", expr->position);
        result->group = std::make_unique<GroupSpec>();
        result->group->position = expr->position;
        for (auto& p : expr->pairs) result->group->pairs.emplace_back(process(p.first), process(p.second));
        break;
      }
      case NodeType::RawSort: {
        result = process(expr->lhs);
        // A sort is a step of its own, so its operand must be a path to which it can be appended.
        if (result->type != NodeType::Path) result = wrapPath(result);
        Node* sortStep = prog_.make(NodeType::Sort, expr->position);
        for (auto& term : expr->terms) {
          SortTerm t;
          t.descending = term.descending;
          t.expr = process(term.expr);
          pushAncestry(sortStep, t.expr);
          sortStep->terms.push_back(t);
        }
        result->items.push_back(sortStep);
        // The sort step is now last, so parent references in its terms are searched from the step
        // before it.
        resolveAncestry(result);
        break;
      }
      case NodeType::Bind:
        result = expr;
        expr->rhs = process(expr->rhs);
        pushAncestry(result, result->rhs);
        break;
      case NodeType::RawFocus: {
        result = process(expr->lhs);
        Node* step = result;
        if (result->type == NodeType::Path) step = result->items.back();
        // The variable must be bound before any filter: a@$v[0] is accepted, a[0]@$v isn't.
        if (!step->stages.empty() || !step->predicates.empty()) fail("S0215", expr->position);
        if (step->type == NodeType::Sort) fail("S0216", expr->position);
        if (expr->keepArray) step->keepArray = true;
        step->focus = expr->rhs->value;
        step->tuple = true;
        break;
      }
      case NodeType::RawIndex: {
        result = process(expr->lhs);
        Node* step = result;
        if (result->type == NodeType::Path) {
          step = result->items.back();
        } else {
          result = wrapPath(result);
          // The node is now a step of a path, so filters it collected on its own must move to
          // stages.
          if (!step->predicates.empty()) {
            for (Node* p : step->predicates) {
              Stage s;
              s.expr = p;
              step->stages.push_back(s);
            }
            step->predicates.clear();
          }
        }
        // With no filter yet, the index variable sits on the step; after one, it becomes a stage
        // in sequence. That keeps a#$i[x] distinct from a[x]#$i.
        if (step->stages.empty()) {
          step->index = expr->rhs->value;
        } else {
          Stage s;
          s.isIndex = true;
          s.var = expr->rhs->value;
          s.position = expr->position;
          step->stages.push_back(s);
        }
        step->tuple = true;
        break;
      }
      case NodeType::Apply:
        result = expr;
        expr->lhs = process(expr->lhs);
        expr->rhs = process(expr->rhs);
        expr->keepArray = expr->lhs->keepArray || expr->rhs->keepArray;
        break;
      case NodeType::Binary:
      case NodeType::Elvis:
      case NodeType::Coalesce:
        result = expr;
        expr->lhs = process(expr->lhs);
        expr->rhs = process(expr->rhs);
        pushAncestry(result, expr->lhs);
        pushAncestry(result, expr->rhs);
        break;
      case NodeType::ArrayCons:
        result = expr;
        for (auto& item : expr->items) {
          item = process(item);
          pushAncestry(result, item);
        }
        break;
      case NodeType::ObjectCons:
        result = expr;
        for (auto& p : expr->pairs) {
          p.first = process(p.first);
          pushAncestry(result, p.first);
          p.second = process(p.second);
          pushAncestry(result, p.second);
        }
        break;
      case NodeType::Negate:
        result = expr;
        expr->expr = process(expr->expr);
        // A negated literal is folded into the number itself; its value still holds the text as
        // written, without the sign.
        if (expr->expr->type == NodeType::Number) {
          result = expr->expr;
          result->number = -result->number;
        } else {
          pushAncestry(result, expr->expr);
        }
        break;
      case NodeType::Call:
      case NodeType::Partial:
        result = expr;
        for (auto& a : expr->items) {
          a = process(a);
          pushAncestry(result, a);
        }
        expr->expr = process(expr->expr);
        break;
      case NodeType::Lambda:
        result = expr;
        expr->expr = tailCallOptimize(process(expr->expr));
        break;
      case NodeType::Condition:
        result = expr;
        expr->expr = process(expr->expr);
        pushAncestry(result, expr->expr);
        expr->then = process(expr->then);
        pushAncestry(result, expr->then);
        if (expr->otherwise) {
          expr->otherwise = process(expr->otherwise);
          pushAncestry(result, expr->otherwise);
        }
        break;
      case NodeType::Transform:
        result = expr;
        expr->expr = process(expr->expr);
        expr->then = process(expr->then);
        if (expr->otherwise) expr->otherwise = process(expr->otherwise);
        break;
      case NodeType::Block:
        result = expr;
        for (auto& item : expr->items) {
          item = process(item);
          pushAncestry(result, item);
          // Reading the first item is valid because a Path is created with one step and steps are
          // only ever added.
          if (item->consarray || (item->type == NodeType::Path && item->items[0]->consarray)) result->consarray = true;
        }
        break;
      case NodeType::Name:
        // Even a lone name becomes a one-step Path, so the enclosing cases can add steps and
        // stages to it.
        result = wrapPath(expr);
        if (expr->keepArray) result->keepSingletonArray = true;
        break;
      case NodeType::Parent: {
        result = expr;
        expr->slot = prog_.makeSlot();
        expr->slot->label = "!" + std::to_string(ancestorLabel_++);
        expr->slot->level = 1;
        // The index is this node's place in ancestry_, which seekParent uses to find it again; the
        // counter and the push below must stay in step.
        expr->slot->index = ancestorIndex_++;
        ancestry_.push_back(expr);
        break;
      }
      default: result = expr; break;
    }
    if (expr->keepArray) result->keepArray = true;
    return result;
  }

 private:
  Node* wrapPath(Node* step) {
    Node* p = prog_.make(NodeType::Path, step->position);
    p->items.push_back(step);
    return p;
  }

  // Flattens nested dots into one Path: for a.b.c the inner call gives the steps a and b, and the
  // outer call appends c to the same node.
  Node* dot(Node* expr) {
    Node* lstep = process(expr->lhs);
    Node* result;
    if (lstep->type == NodeType::Path) {
      result = lstep;
    } else {
      result = wrapPath(lstep);
    }
    // resolveAncestry looks only at the last step's slots, so a reference in first place must be
    // recorded on the path here.
    if (lstep->type == NodeType::Parent) {
      result->seekingParent = {lstep->slot};
      result->hasSeeking = true;
    }
    Node* rest = process(expr->rhs);
    if (rest->type == NodeType::Path) {
      for (Node* s : rest->items) result->items.push_back(s);
    } else {
      if (!rest->predicates.empty()) {
        for (Node* p : rest->predicates) {
          Stage s;
          s.expr = p;
          rest->stages.push_back(s);
        }
        rest->predicates.clear();
      }
      result->items.push_back(rest);
    }
    for (Node* step : result->items) {
      if (step->type == NodeType::Number || step->type == NodeType::Value) {
        std::string v = step->type == NodeType::Number ? step->value : step->value;
        fail("S0213", step->position, "", v);
      }
      // A quoted string used as a step, the first included, is a field name: a."b c" selects the
      // field "b c".
      if (step->type == NodeType::String) step->type = NodeType::Name;
    }
    for (Node* step : result->items)
      if (step->keepArray) result->keepSingletonArray = true;
    Node* first = result->items.front();
    if (first->type == NodeType::ArrayCons) first->consarray = true;
    Node* last = result->items.back();
    if (last->type == NodeType::ArrayCons) last->consarray = true;
    resolveAncestry(result);
    return result;
  }

  // Moves a parent reference one node to the left. level counts the steps still to climb; at 0
  // this node becomes the one that keeps its parent under the slot's label. Returns the same slot,
  // with its level changed.
  Slot* seekParent(Node* node, Slot* slot) {
    switch (node->type) {
      case NodeType::Name:
      case NodeType::Wildcard:
        slot->level--;
        if (slot->level == 0) {
          if (!node->ancestor) {
            node->ancestor = slot;
          } else {
            // A step holds a single ancestor, so a further reference to it takes over the label
            // already in use. In a.b[%.x = %.y] both references end up with the label "!0".
            ancestry_[static_cast<size_t>(slot->index)]->slot->label = node->ancestor->label;
            node->ancestor = slot;
          }
          node->tuple = true;
        }
        break;
      // A parent step on the way adds a level: in "%.%" the second reference goes from 1 to 2 and
      // so climbs to the grandparent.
      case NodeType::Parent: slot->level++; break;
      // A block's value is its last expression, so the search goes on there.
      case NodeType::Block:
        if (!node->items.empty()) {
          node->tuple = true;
          slot = seekParent(node->items.back(), slot);
        }
        break;
      // Walks the inner path from its end; any level left over is for the caller to resolve
      // further left.
      case NodeType::Path: {
        node->tuple = true;
        long index = static_cast<long>(node->items.size()) - 1;
        slot = seekParent(node->items[static_cast<size_t>(index--)], slot);
        while (slot->level > 0 && index >= 0) slot = seekParent(node->items[static_cast<size_t>(index--)], slot);
        break;
      }
      default: fail("S0217", node->position, nodeTypeName(node));
    }
    return slot;
  }

  static std::string nodeTypeName(const Node* n) {
    switch (n->type) {
      case NodeType::Binary: return "binary";
      case NodeType::Call: return "function";
      case NodeType::Variable: return "variable";
      case NodeType::ObjectCons: case NodeType::ArrayCons: case NodeType::Negate: return "unary";
      case NodeType::String: return "string";
      case NodeType::Number: return "number";
      default: return "expression";
    }
  }

  // Hands unresolved references up to the enclosing node. A Parent node keeps its own slot outside
  // seekingParent, so it is added separately. The pointers are shared, so a level changed through
  // one list shows in the others.
  void pushAncestry(Node* result, Node* value) {
    if (value->hasSeeking || value->type == NodeType::Parent) {
      std::vector<Slot*> slots = value->seekingParent;
      if (value->type == NodeType::Parent) slots.push_back(value->slot);
      for (Slot* s : slots) result->seekingParent.push_back(s);
      result->hasSeeking = true;
    }
  }

  // Looks for the step that supplies each parent reference of the last step, moving left from the
  // one before it. If the steps run out, the slot passes to the path itself, for an enclosing
  // expression to resolve.
  void resolveAncestry(Node* path) {
    long index = static_cast<long>(path->items.size()) - 1;
    Node* laststep = path->items[static_cast<size_t>(index)];
    std::vector<Slot*> slots = laststep->seekingParent;
    if (laststep->type == NodeType::Parent) slots.push_back(laststep->slot);
    for (Slot* slot : slots) {
      index = static_cast<long>(path->items.size()) - 2;
      while (slot->level > 0) {
        if (index < 0) {
          path->seekingParent.push_back(slot);
          path->hasSeeking = true;
          break;
        }
        Node* step = path->items[static_cast<size_t>(index--)];
        // Neighbouring steps that both bind a focus variable count as one: for a@$x.b@$y.% the
        // search skips b and lands on a.
        while (index >= 0 && !step->focus.empty() && !path->items[static_cast<size_t>(index)]->focus.empty())
          step = path->items[static_cast<size_t>(index--)];
        slot = seekParent(step, slot);
      }
    }
  }

  // Wraps a call in tail position in a Lambda without parameters, marked as a thunk. It follows
  // both branches of a condition and the last expression of a block. A call with predicates is
  // left alone, because its result must still be filtered before it is returned.
  Node* tailCallOptimize(Node* expr) {
    if (expr->type == NodeType::Call && expr->predicates.empty()) {
      Node* thunk = prog_.make(NodeType::Lambda, expr->position);
      thunk->thunk = true;
      thunk->expr = expr;
      return thunk;
    }
    if (expr->type == NodeType::Condition) {
      expr->then = tailCallOptimize(expr->then);
      if (expr->otherwise) expr->otherwise = tailCallOptimize(expr->otherwise);
      return expr;
    }
    if (expr->type == NodeType::Block && !expr->items.empty()) {
      expr->items.back() = tailCallOptimize(expr->items.back());
      return expr;
    }
    return expr;
  }

  Program& prog_;
  int ancestorLabel_ = 0;
  int ancestorIndex_ = 0;
  // The Parent nodes in the order they were met, indexed by their slot's index.
  std::vector<Node*> ancestry_;
};

}  // namespace

// Throws Error on a syntax error; the caller owns the returned Program. The source is copied first
// so that the parser's views refer to text that lives as long as the tree.
std::unique_ptr<Program> parse(std::string_view source) {
  auto prog = std::make_unique<Program>();
  prog->source = std::string(source);
  Parser p(prog->source, *prog);
  Node* raw = p.parseAll();
  Rewriter rw(*prog);
  prog->root = rw.process(raw);
  // A reference that reached the root found no step to take a parent from, as in "%.a", so it can
  // never be resolved.
  if (prog->root->type == NodeType::Parent || prog->root->hasSeeking) fail("S0217", prog->root->position, "parent");
  return prog;
}

}  // namespace jsonata
