// The standard function library (texts, numbers, arrays, objects,
// higher-order functions, regular expressions, $eval).
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "jsonata/evaluator.h"
#include "jsonata/format.h"
#include "jsonata/parser.h"
#include "jsonata/prefetch.h"
#include "jsonata/utf8.h"

namespace jsonata {

namespace {

// Lets the functions below read an optional argument without checking how many were passed. The
// static value keeps the returned reference valid after the call.
const Value& arg(Args& a, size_t i) {
  static const Value kUndef;
  return i < a.size() ? a[i] : kUndef;
}

Value str(std::string s) { return Value::string(std::move(s)); }
Value num(double d) { return Value::number(d); }

// The true flag marks the result as a sequence; functions that must return a plain array call
// toArrayValue without it.
Value seqOf(std::vector<Value> v) { return toArrayValue(std::move(v), true); }

// ---------------------------------------------------------------- regex

struct Match {
  size_t start = 0, end = 0;  // bytes
  // One entry per capturing group, with group 1 at index 0.
  std::vector<Value> groups;
};

// Finds the first match at or after byte from. The full text is passed with an offset, not a
// cut-off tail, so the positions in m stay relative to s.
bool reExec(const RegexLit* re, std::string_view s, size_t from, Match& m) {
  // One slot more than the groups, because RE2 puts the whole match in slot 0.
  int n = re->re->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(static_cast<size_t>(n));
  if (from > s.size()) return false;
  if (!re->re->Match(re2::StringPiece(s.data(), s.size()), from, s.size(), RE2::UNANCHORED, sub.data(), n))
    return false;
  m.start = static_cast<size_t>(sub[0].data() - s.data());
  m.end = m.start + sub[0].size();
  m.groups.clear();
  for (int i = 1; i < n; ++i) {
    // RE2 leaves a null pointer for a group that took no part. That becomes undefined, while a
    // group that matched nothing gives an empty string.
    if (sub[static_cast<size_t>(i)].data() == nullptr) m.groups.emplace_back();
    else m.groups.push_back(str(std::string(sub[static_cast<size_t>(i)].data(), sub[static_cast<size_t>(i)].size())));
  }
  return true;
}

// A sequence of matches from either a regex or a matcher function.
class Matcher {
 public:
  // Keeps a reference to subject, so the caller's string has to outlive the matcher. The callers
  // here pass a local copy for that reason.
  Matcher(Evaluator& ev, const Value& pattern, const std::string& subject, int position)
      : ev_(ev), pattern_(pattern), s_(subject), pos_(position) {}

  // Fills m with the next match and returns false when there are no more. A regex is advanced by
  // byte offset, while a matcher function is advanced by calling the "next" function it returned.
  bool next(Match& m) {
    if (pattern_.tag() == Value::tRegex) {
      const RegexLit* re = pattern_.regexLit();
      // The end test waits until one match was found, so an empty text still gets its first
      // search.
      if (started_ && last_ >= s_.size()) return false;
      if (!reExec(re, s_, last_, m)) return false;
      // An empty match does not move the search position on, so repeating it could loop without
      // end. The first match is exempt, which lets a pattern that can match nothing succeed once.
      if (started_ && m.end == m.start) throwError("D1004", pos_, nullptr);
      started_ = true;
      last_ = m.end;
      return true;
    }
    // Matcher function protocol: {match, start, end, groups, next()}.
    Value r;
    if (!started_) {
      started_ = true;
      r = ev_.apply(pattern_, {Value::stringRef(&s_)}, Value(), nullptr);
    } else {
      // A match object without "next" ends the run.
      if (nextFn_.isUndefined()) return false;
      r = ev_.apply(nextFn_, {}, Value(), nullptr);
    }
    if (r.isUndefined()) return false;
    Value start = r.get("start"), end = r.get("end"), groups = r.get("groups"), match = r.get("match");
    // The object comes from user code, so its shape is checked before the numbers are used as
    // offsets. Groups may be left out, but if present they must be an array.
    if (!r.isObject() || !start.isNumber() || !end.isNumber() || !match.isString() || (groups.isDefined() && !groups.isArray()))
      throwError("T1010", pos_);
    // Matcher functions count in UTF-16 units, the rest of this class in bytes.
    m.start = utf16ToByte(s_, static_cast<size_t>(start.num()));
    m.end = utf16ToByte(s_, static_cast<size_t>(end.num()));
    m.groups.clear();
    size_t n = groups.size();
    for (size_t i = 0; i < n; ++i) m.groups.push_back(groups.at(i));
    nextFn_ = r.get("next");
    return true;
  }

 private:
  Evaluator& ev_;
  Value pattern_;
  const std::string& s_;
  int pos_;
  bool started_ = false;
  // Byte offset where the previous regex match ended.
  size_t last_ = 0;
  Value nextFn_;
};

// The first `limit` matches of pattern in s, in order: onMatch(match, end of
// the previous match or 0) for each. Returns how many matched and where the
// last one ended.
struct MatchRun {
  // A double so that it compares directly with a limit of INFINITY.
  double count = 0;
  size_t end = 0;
};
template <class F>
MatchRun forEachMatch(Evaluator& ev, const Value& pattern, const std::string& s, double limit, F&& onMatch) {
  Matcher m(ev, pattern, s, -1);
  Match mm;
  MatchRun run;
  // The limit is tested first, so no further search, callback or D1004 error happens once enough
  // matches were taken.
  while (run.count < limit && m.next(mm)) {
    // run.end still holds the end of the previous match here, which gives the callback the start
    // of the text between the two.
    onMatch(mm, run.end);
    run.end = mm.end;
    ++run.count;
  }
  return run;
}

// Builds the object scripts see. $match uses the short form with "index"; matcher functions and
// replacement callbacks use "start" and "end". Byte offsets are converted to UTF-16 units for all
// of them.
Value matchObject(const std::string& s, const Match& m, bool withIndexOnly) {
  auto o = make<ObjectData>();
  o->set("match", str(s.substr(m.start, m.end - m.start)));
  if (withIndexOnly) {
    o->set("index", num(static_cast<double>(byteToUtf16(s, m.start))));
  } else {
    o->set("start", num(static_cast<double>(byteToUtf16(s, m.start))));
    o->set("end", num(static_cast<double>(byteToUtf16(s, m.end))));
  }
  o->set("groups", toArrayValue(m.groups));
  return Value::object(std::move(o));
}

// ---------------------------------------------------------------- numbers

Value fnSum(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  double t = 0;
  size_t n = v.size();
  for (size_t i = 0; i < n; ++i) t += v.at(i).num();
  return num(t);
}
Value fnCount(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  // Unlike the other aggregates, an undefined input counts as 0 and does not give undefined.
  return num(v.isUndefined() ? 0 : static_cast<double>(v.size()));
}
Value fnMax(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  // An empty array has to leave here, or the starting value of minus infinity would be returned.
  if (v.isUndefined() || v.size() == 0) return Value();
  double m = -INFINITY;
  for (size_t i = 0; i < v.size(); ++i) m = std::max(m, v.at(i).num());
  return num(m);
}
Value fnMin(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined() || v.size() == 0) return Value();
  double m = INFINITY;
  for (size_t i = 0; i < v.size(); ++i) m = std::min(m, v.at(i).num());
  return num(m);
}
Value fnAverage(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  // Also prevents a division of zero by zero for an empty array.
  if (v.isUndefined() || v.size() == 0) return Value();
  double t = 0;
  for (size_t i = 0; i < v.size(); ++i) t += v.at(i).num();
  return num(t / static_cast<double>(v.size()));
}

// Accepts an optional minus, digits, then an optional fraction and exponent that each need a
// digit. "-1.5e3" passes; "+1", ".5", "1." and "inf" do not, although strtod would take them.
bool isJsNumberText(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  size_t d = i;
  while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i == d) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t f = i;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == f) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t e = i;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == e) return false;
  }
  return i == s.size();
}

Value fnNumber(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  if (v.isNumber()) return v;
  if (v.isBool()) return num(v.boolVal() ? 1 : 0);
  if (v.isString()) {
    // strtod needs a terminated string, which a view does not promise.
    std::string s(v.str());
    if (isJsNumberText(s)) {
      double d = std::strtod(s.c_str(), nullptr);
      // A value too large for a double, such as "1e999", is not accepted and ends in D3030.
      if (std::isfinite(d)) return num(d);
    }
    // More than two characters are required, so a bare "0x" is not read as zero.
    if (s.size() > 2 && s[0] == '0') {
      int base = 0;
      char c = s[1];
      if (c == 'x' || c == 'X') base = 16;
      else if (c == 'o' || c == 'O') base = 8;
      else if (c == 'b' || c == 'B') base = 2;
      if (base) {
        double r = 0;
        bool ok = true;
        for (size_t i = 2; i < s.size(); ++i) {
          // Letters count on from 10, and anything else becomes 99, which exceeds every base used
          // here. "0x1F" gives 1 * 16 + 15 = 31; "0b12" stops at the 2.
          int dgt = isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0'
                    : isalpha(static_cast<unsigned char>(s[i])) ? (tolower(s[i]) - 'a' + 10) : 99;
          if (dgt >= base) { ok = false; break; }
          r = r * base + dgt;
        }
        if (ok) return num(r);
      }
    }
  }
  throwError("D3030", -1, &v);
}
Value fnAbs(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  return v.isUndefined() ? Value() : num(std::fabs(v.num()));
}
Value fnFloor(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  return v.isUndefined() ? Value() : num(std::floor(v.num()));
}
Value fnCeil(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  return v.isUndefined() ? Value() : num(std::ceil(v.num()));
}
Value fnRound(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  // Without a numeric second argument the value is rounded to a whole number.
  return num(roundHalfEven(v.num(), arg(a, 1).isNumber() ? arg(a, 1).num() : 0));
}
Value fnSqrt(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  if (v.num() < 0) throwError("D3060", -1, &v);
  return num(std::sqrt(v.num()));
}
Value fnPower(Evaluator&, Args& a, const Value&, Env*) {
  const Value& b = arg(a, 0);
  if (b.isUndefined()) return Value();
  double r = std::pow(b.num(), arg(a, 1).num());
  // Catches overflow as well as NaN, for instance from a negative base with a fractional exponent.
  if (!std::isfinite(r)) {
    Error e("D3061", -1);
    setValue(e, b);
    e.exp = stringify(arg(a, 1));
    throw e;
  }
  return num(r);
}
Value fnRandom(Evaluator&, Args&, const Value&, Env*) {
  // Each thread has its own generator, seeded on first use, so calls share no state and need no
  // lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return num(std::uniform_real_distribution<double>(0.0, 1.0)(rng));
}

// ---------------------------------------------------------------- strings

Value fnString(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  bool pretty = arg(a, 1).isBool() && arg(a, 1).boolVal();
  return str(stringValue(v, pretty));
}
Value fnLength(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  // Counts code points, so a character of several bytes counts once.
  return num(static_cast<double>(decodeUtf8(v.str()).size()));
}
// Works on code points with a zero-based start; a negative start counts from the end of the text.
Value fnSubstring(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  std::vector<uint32_t> cps = decodeUtf8(v.str());
  double len = static_cast<double>(cps.size());
  double start = std::trunc(arg(a, 1).num());
  // A negative start that reaches beyond the beginning becomes the beginning.
  if (len + start < 0) start = 0;
  // Takes a half-open range. Negative bounds count from the end, and both are clamped to the text,
  // which keeps the index into cps valid.
  auto slice = [&](double s, double e) {
    if (s < 0) s = std::max(0.0, len + s);
    if (e < 0) e = std::max(0.0, len + e);
    s = std::min(s, len);
    e = std::min(e, len);
    std::string out;
    for (double i = s; i < e; ++i) base::AppendUTF8(out, cps[static_cast<size_t>(i)]);
    return out;
  };
  if (arg(a, 2).isDefined()) {
    double length = std::trunc(arg(a, 2).num());
    if (length <= 0) return str("");
    // A negative start is turned into a real offset before the length is added. For "hello" with
    // -3 and 2, the end is 5 - 3 + 2 = 4, and the slice from 2 to 4 is "ll".
    double end = start >= 0 ? start + length : len + start + length;
    return str(slice(start, end));
  }
  return str(slice(start, len));
}
Value fnSubstringBefore(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  std::string_view s = v.str(), c = arg(a, 1).isString() ? arg(a, 1).str() : std::string_view();
  size_t p = s.find(c);
  // When the separator does not occur, the text itself is returned, as in fnSubstringAfter. An
  // empty separator is found at 0 and gives an empty text here.
  return p == std::string_view::npos ? v : str(std::string(s.substr(0, p)));
}
Value fnSubstringAfter(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  std::string_view s = v.str(), c = arg(a, 1).isString() ? arg(a, 1).str() : std::string_view();
  size_t p = s.find(c);
  return p == std::string_view::npos ? v : str(std::string(s.substr(p + c.size())));
}
Value fnLowercase(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  return v.isUndefined() ? Value() : str(caseMap(v.str(), false));
}
Value fnUppercase(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  return v.isUndefined() ? Value() : str(caseMap(v.str(), true));
}
// Also shrinks inner runs of white space to one space: "  a \t b " becomes "a b".
Value fnTrim(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  std::string out;
  bool inWs = false;
  for (char c : v.str()) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!inWs) out += ' ';
      inWs = true;
    } else {
      out += c;
      inWs = false;
    }
  }
  // Runs are already reduced to one space, so removing a single character at each end is enough.
  if (!out.empty() && out.front() == ' ') out.erase(0, 1);
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return str(std::move(out));
}
// A positive width pads on the right and a negative one on the left: width -5 with "#" turns "foo"
// into "##foo".
Value fnPad(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  double width = arg(a, 1).num();
  // An empty pad text falls back to a space, so chs.size() below is not zero in the modulo.
  std::string ch = arg(a, 2).isString() && !arg(a, 2).str().empty() ? std::string(arg(a, 2).str()) : " ";
  double padLen = std::fabs(width) - static_cast<double>(decodeUtf8(v.str()).size());
  if (padLen <= 0) return v;
  std::vector<uint32_t> chs = decodeUtf8(ch);
  std::string padding;
  // Repeats the pad text and may stop inside it: three characters of "ab" give "aba".
  for (size_t i = 0; i < static_cast<size_t>(padLen); ++i) base::AppendUTF8(padding, chs[i % chs.size()]);
  return str(width > 0 ? std::string(v.str()) + padding : padding + std::string(v.str()));
}
Value fnContains(Evaluator& ev, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  const Value& p = arg(a, 1);
  if (p.isUndefined()) return Value();
  if (p.isString()) return Value::boolean(v.str().find(p.str()) != std::string_view::npos);
  // The matcher refers to this copy, so it is declared before it.
  std::string s(v.str());
  Matcher m(ev, p, s, -1);
  Match mm;
  return Value::boolean(m.next(mm));
}
Value fnSplit(Evaluator& ev, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  const Value& lim = arg(a, 2);
  if (lim.isDefined() && lim.num() < 0) throwError("D3020", -1, &lim);
  std::vector<Value> out;
  // A fractional limit is rounded down, so 0.5 counts as 0 and gives an empty array.
  double limit = lim.isDefined() ? std::floor(lim.num()) : INFINITY;
  if (limit == 0) return toArrayValue({});
  std::string s(v.str());
  const Value& sep = arg(a, 1);
  if (sep.isString()) {
    std::string_view d = sep.str();
    // An empty separator would be found at every position without moving on, so this case cuts the
    // text into code points.
    if (d.empty()) {
      for (uint32_t cp : decodeUtf8(s)) {
        if (static_cast<double>(out.size()) >= limit) break;
        std::string c;
        base::AppendUTF8(c, cp);
        out.push_back(str(std::move(c)));
      }
    } else {
      size_t pos = 0;
      for (;;) {
        // Pieces past the limit are dropped, not joined to the last one: "a,b,c" with limit 2
        // gives "a" and "b".
        if (static_cast<double>(out.size()) >= limit) break;
        size_t f = s.find(d, pos);
        if (f == std::string::npos) {
          out.push_back(str(s.substr(pos)));
          break;
        }
        out.push_back(str(s.substr(pos, f - pos)));
        pos = f + d.size();
      }
    }
    return toArrayValue(std::move(out));
  }
  // Collects the text between matches, from the end of the previous match to the start of this
  // one.
  MatchRun run = forEachMatch(ev, sep, s, limit, [&](const Match& mm, size_t from) {
    out.push_back(str(s.substr(from, mm.start - from)));
  });
  // Without a match the whole text is the one piece. After fewer matches than the limit the rest
  // is the last piece; once the limit is reached the rest is dropped, as with string separators.
  if (run.count == 0) out.push_back(str(s));
  else if (run.count < limit) out.push_back(str(s.substr(run.end)));
  return toArrayValue(std::move(out));
}
Value fnJoin(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  std::string sep = arg(a, 1).isString() ? std::string(arg(a, 1).str()) : "";
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v.at(i).str();
  }
  return str(std::move(out));
}
Value fnMatch(Evaluator& ev, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  const Value& lim = arg(a, 2);
  if (lim.isDefined() && lim.num() < 0) throwError("D3040", -1, &lim);
  double limit = lim.isDefined() ? lim.num() : INFINITY;
  std::vector<Value> out;
  std::string s(v.str());
  Matcher m(ev, arg(a, 1), s, -1);
  Match mm;
  while (static_cast<double>(out.size()) < limit && m.next(mm)) out.push_back(matchObject(s, mm, true));
  return seqOf(std::move(out));
}
// Expands $$ to a dollar sign, $0 to the whole match and $n to a group. Other text is copied as it
// stands.
std::string expandReplacement(const std::string& rep, const std::string& s, const Match& m) {
  std::string out;
  size_t pos = 0;
  size_t idx = rep.find('$', pos);
  size_t ng = m.groups.size();
  while (idx != std::string::npos && pos < rep.size()) {
    out += rep.substr(pos, idx - pos);
    pos = idx + 1;
    char d = pos < rep.size() ? rep[pos] : 0;
    if (d == '$') {
      out += '$';
      ++pos;
    } else if (d == '0') {
      out += s.substr(m.start, m.end - m.start);
      ++pos;
    } else {
      // Number of digits in the group count, so "$12" reads two digits only if there are at least
      // ten groups.
      size_t maxDigits = ng == 0 ? 1 : static_cast<size_t>(std::floor(std::log10(static_cast<double>(ng)))) + 1;
      // Reads up to nd leading digits, or returns -1 if there are none. The short length keeps
      // std::stol in range.
      auto parse = [&](size_t nd) -> long {
        std::string t = rep.substr(pos, nd);
        size_t k = 0;
        while (k < t.size() && isdigit(static_cast<unsigned char>(t[k]))) ++k;
        if (k == 0) return -1;
        return std::stol(t.substr(0, k));
      };
      long gi = parse(maxDigits);
      // If the longer number names no group, one digit fewer is tried: with 12 groups, "$15" means
      // group 1 followed by the text "5".
      if (maxDigits > 1 && gi > static_cast<long>(ng)) gi = parse(maxDigits - 1);
      if (gi >= 0) {
        // A number without a matching group, or a group that took no part, adds nothing but is
        // still consumed.
        if (ng > 0 && gi >= 1 && static_cast<size_t>(gi) <= ng) {
          const Value& g = m.groups[static_cast<size_t>(gi - 1)];
          if (g.isString()) out += g.str();
        }
        // A leading zero was handled above as $0, so the printed length equals the number of
        // digits read.
        pos += std::to_string(gi).size();
      } else {
        // No digit follows, so the dollar sign is literal; pos is already past it and the next
        // text is copied in the following round.
        out += '$';
      }
    }
    idx = rep.find('$', pos);
  }
  if (pos < rep.size()) out += rep.substr(pos);
  return out;
}
// Replaces up to limit matches. String patterns are searched literally and insert the replacement
// unchanged; other patterns go through Matcher and support $ references or a callback.
Value fnReplace(Evaluator& ev, Args& a, const Value&, Env* env) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  const Value& pat = arg(a, 1);
  const Value& rep = arg(a, 2);
  const Value& lim = arg(a, 3);
  // An empty pattern would match at pos without advancing it, so it is refused.
  if (pat.isString() && pat.str().empty()) throwError("D3010", -1, &pat);
  if (lim.isDefined() && lim.num() < 0) throwError("D3011", -1, &lim);
  double limit = lim.isDefined() ? lim.num() : INFINITY;
  std::string s(v.str());
  std::string out;
  if (limit <= 0) return v;
  if (pat.isString()) {
    std::string_view p = pat.str();
    size_t pos = 0;
    double count = 0;
    std::string r = rep.isString() ? std::string(rep.str()) : "";
    size_t f = s.find(p, pos);
    while (f != std::string::npos && count < limit) {
      out += s.substr(pos, f - pos);
      out += r;
      // The search goes on behind the replaced part of s, so inserted text is not searched again.
      pos = f + p.size();
      ++count;
      f = s.find(p, pos);
    }
    out += s.substr(pos);
    return str(std::move(out));
  }
  MatchRun run = forEachMatch(ev, pat, s, limit, [&](const Match& mm, size_t from) {
    out += s.substr(from, mm.start - from);
    // A string is expanded for each match; anything else is called with the match object and must
    // return a string, or D3012 is raised.
    if (rep.isString()) {
      out += expandReplacement(std::string(rep.str()), s, mm);
    } else {
      Value r = ev.apply(rep, {matchObject(s, mm, false)}, Value(), env);
      if (!r.isString()) throwError("D3012", -1, &r);
      out += r.str();
    }
  });
  if (run.count == 0) return v;
  out += s.substr(run.end);
  return str(std::move(out));
}

Value fnBase64Encode(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  return str(base::Base64Encode(v.str()));
}
Value fnBase64Decode(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  return str(base::Base64DecodeSkipping(v.str()));
}

// Letters, digits and the characters in keep stay as they are. The callers differ in that list
// alone: encodeUrl also keeps marks that structure a URL, such as / ? and #.
Value urlEncode(const Value& v, const char* keep) {
  if (v.isUndefined()) return Value();
  return str(base::PercentEncode(v.str(), [keep](unsigned char c) { return isalnum(c) || std::strchr(keep, c); }));
}
Value fnEncodeUrlComponent(Evaluator&, Args& a, const Value&, Env*) {
  return urlEncode(arg(a, 0), "-_.!~*'()");
}
Value fnEncodeUrl(Evaluator&, Args& a, const Value&, Env*) { return urlEncode(arg(a, 0), "-_.!~*'();/?:@&=+$,#[]"); }
// Undoes percent escapes, except that an escape for a character in reserved is left as written.
// With decodeUrl "%2F" stays "%2F", while "%20" becomes a space. Malformed input raises D3140 with
// fname in the error.
Value urlDecode(const Value& v, const char* reserved, const char* fname) {
  if (v.isUndefined()) return Value();
  std::string_view s = v.str();
  std::string bytes;
  auto hex = base::HexDigitValue;
  // Throws, so the code after a call to it can rely on the check having passed.
  auto bad = [&]() {
    Error e("D3140", -1, fname);
    setValue(e, v);
    throw e;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      bytes += s[i];
      continue;
    }
    if (i + 2 >= s.size() + 0 && i + 2 > s.size() - 1 + 1) bad();
    // An escape needs two hex digits after the percent sign, so a cut-off one at the end fails
    // too.
    if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) bad();
    unsigned char c = static_cast<unsigned char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
    // strchr also finds the terminating zero, so the test on c keeps "%00" from counting as
    // reserved.
    if (c < 0x80 && std::strchr(reserved, static_cast<char>(c)) && c) {
      bytes += std::string(s.substr(i, 3));
    } else {
      bytes += static_cast<char>(c);
    }
    i += 2;
  }
  // Checked at the end, because one character can be spread over several escapes and single bytes
  // say nothing.
  if (!base::IsValidUTF8(bytes)) bad();
  return str(std::move(bytes));
}
Value fnDecodeUrlComponent(Evaluator&, Args& a, const Value&, Env*) {
  return urlDecode(arg(a, 0), "", "decodeUrlComponent");
}
Value fnDecodeUrl(Evaluator&, Args& a, const Value&, Env*) { return urlDecode(arg(a, 0), ";/?:@&=+$,#", "decodeUrl"); }

// ---------------------------------------------------------------- boolean / types

Value fnBoolean(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  return v.isUndefined() ? Value() : Value::boolean(toBoolean(v));
}
Value fnNot(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  return v.isUndefined() ? Value() : Value::boolean(!toBoolean(v));
}
Value fnExists(Evaluator&, Args& a, const Value&, Env*) { return Value::boolean(arg(a, 0).isDefined()); }
Value fnType(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  switch (v.kind()) {
    case Kind::Undefined: return Value();
    case Kind::Null: return str("null");
    case Kind::Bool: return str("boolean");
    case Kind::Number: return str("number");
    case Kind::String: return str("string");
    case Kind::Array: return str("array");
    case Kind::Object: return str("object");
    case Kind::Function: return str("function");
  }
  return Value();
}

// ---------------------------------------------------------------- arrays

Value fnAppend(Evaluator&, Args& a, const Value&, Env*) { return appendValues(arg(a, 0), arg(a, 1)); }
Value fnReverse(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  if (v.size() <= 1) return v;
  std::vector<Value> out;
  // The index is unsigned, so it is tested before it is decremented; a test for i >= 0 would not
  // end.
  for (size_t i = v.size(); i-- > 0;) out.push_back(v.at(i));
  return toArrayValue(std::move(out));
}
Value fnShuffle(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  if (v.size() <= 1) return v;
  std::vector<Value> out;
  // Shuffles a copy, leaving the input array in its order.
  for (size_t i = 0; i < v.size(); ++i) out.push_back(v.at(i));
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::shuffle(out.begin(), out.end(), rng);
  return toArrayValue(std::move(out));
}
// Hashes for $distinct that deep-equal values share. Scalars hash by value
// (0 and -0 alike); containers by kind and size only at this level.
size_t leafHash(const Value& v) {
  switch (v.kind()) {
    case Kind::Number: return std::hash<double>()(v.num());
    case Kind::String: return std::hash<std::string_view>()(v.str()) ^ 0x9e37;
    case Kind::Bool: return v.boolVal() ? 1 : 2;
    case Kind::Null: return 3;
    case Kind::Array: return 0x51ed27 + v.size();
    case Kind::Object: return 0x2545f4 + v.memberCount();
    default: return 4;  // functions and undefined: compared in full
  }
}
// A container adds its elements' (in order) or members' (in any order)
// leaf hashes, so hashing stays flat however deep the value is.
size_t distinctHash(const Value& v) {
  size_t h = leafHash(v);
  if (v.isArray()) {
    size_t n = v.size();
    // Multiplying before each step makes the hash depend on order, matching arrays that differ
    // when reordered.
    for (size_t i = 0; i < n; ++i) h = h * 1099511628211ULL ^ leafHash(v.at(i));
  } else if (v.isObject()) {
    v.forEachMember([&](std::string_view k, const Value& m) {
      // Addition gives the same sum in any member order, and mixing the name with the value keeps
      // {"a":1,"b":2} apart from {"a":2,"b":1}.
      h += (std::hash<std::string_view>()(k) * 31 + leafHash(m)) * 0x9e3779b97f4a7c15ULL;
    });
  }
  return h;
}

// Keeps the first of each group of deep-equal values, in order. Values are
// bucketed by distinctHash in an open-addressing table of indexes into the
// result and compared in full only when hashes match.
Value fnDistinct(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  if (!v.isArray() || v.size() <= 1) return v;
  std::vector<Value> out;
  std::vector<size_t> hashes;      // of out's values
  // The size must stay a power of two, because the hash is reduced with a mask of size - 1.
  std::vector<uint32_t> slots(16);  // 0: empty, else index into out + 1
  size_t n = v.size();
  // Null when the array has no items vector to read ahead in; prefetching is then left out.
  const std::vector<Value>* items = v.arr() ? &v.arr()->items : nullptr;
  for (size_t i = 0; i < n; ++i) {
    if (items) PrefetchPipeline::ahead(*items, i, n);
    Value x = v.at(i);
    size_t h = distinctHash(x);
    size_t mask = slots.size() - 1;
    size_t s = h & mask;
    bool dup = false;
    // Linear probing that stops at an empty slot. Growing below keeps at least half of the slots
    // free, so the loop ends.
    for (; slots[s]; s = (s + 1) & mask) {
      size_t k = slots[s] - 1;
      if (hashes[k] == h && deepEqual(out[k], x)) {
        dup = true;
        break;
      }
    }
    if (dup) continue;
    // Must come before the push_back, since it records the index x is about to get, plus 1.
    slots[s] = static_cast<uint32_t>(out.size() + 1);
    out.push_back(std::move(x));
    hashes.push_back(h);
    // With 16 slots the ninth value triggers growth to 32.
    if (out.size() * 2 > slots.size()) {
      std::vector<uint32_t> grown(slots.size() * 2);
      size_t gmask = grown.size() - 1;
      // Positions depend on the mask, so every value is placed again from its stored hash. No
      // comparison is needed, as the values in out are already distinct.
      for (size_t k = 0; k < out.size(); ++k) {
        size_t g = hashes[k] & gmask;
        while (grown[g]) g = (g + 1) & gmask;
        grown[g] = static_cast<uint32_t>(k + 1);
      }
      slots = std::move(grown);
    }
  }
  // Passes on whether the input was a sequence.
  return toArrayValue(std::move(out), v.isSequence());
}
Value fnZip(Evaluator&, Args& a, const Value&, Env*) {
  std::vector<Value> out;
  // Without arguments len would stay at SIZE_MAX, so this case returns first.
  if (a.empty()) return toArrayValue({});
  size_t len = SIZE_MAX;
  // The shortest input sets the length. A plain value counts as one item and undefined as none, so
  // one undefined argument makes the result empty.
  for (const Value& x : a) len = std::min(len, x.isArray() ? x.size() : (x.isDefined() ? 1 : 0));
  for (size_t i = 0; i < len; ++i) {
    std::vector<Value> t;
    for (const Value& x : a) t.push_back(x.isArray() ? x.at(i) : x);
    out.push_back(toArrayValue(std::move(t)));
  }
  return toArrayValue(std::move(out));
}

// Gives a callback as many of the three arguments as its arity asks for, but at least the first.
// $map, $filter and $single pass item, index and array; $each and $sift pass value, name and
// object.
Args hofArgs(Evaluator& ev, const Value& fn, Value a1, Value a2, Value a3) {
  int n = ev.arity(fn);
  Args args{std::move(a1)};
  if (n >= 2) args.push_back(std::move(a2));
  if (n >= 3) args.push_back(std::move(a3));
  return args;
}

Value fnMap(Evaluator& ev, Args& a, const Value&, Env* env) {
  const Value& arr = arg(a, 0);
  if (arr.isUndefined()) return Value();
  const Value& fn = arg(a, 1);
  std::vector<Value> out;
  size_t n = arr.size();
  for (size_t i = 0; i < n; ++i) {
    Value r = ev.apply(fn, hofArgs(ev, fn, arr.at(i), num(static_cast<double>(i)), arr), Value(), env);
    // Undefined results are left out, so the output can be shorter than the input.
    if (r.isDefined()) out.push_back(std::move(r));
  }
  return seqOf(std::move(out));
}
Value fnFilter(Evaluator& ev, Args& a, const Value&, Env* env) {
  const Value& arr = arg(a, 0);
  if (arr.isUndefined()) return Value();
  const Value& fn = arg(a, 1);
  std::vector<Value> out;
  size_t n = arr.size();
  for (size_t i = 0; i < n; ++i) {
    Value item = arr.at(i);
    Value r = ev.apply(fn, hofArgs(ev, fn, item, num(static_cast<double>(i)), arr), Value(), env);
    if (toBoolean(r)) out.push_back(std::move(item));
  }
  return seqOf(std::move(out));
}
// Returns the one item that passes. No match raises D3139 and a second one raises D3138.
Value fnSingle(Evaluator& ev, Args& a, const Value&, Env* env) {
  const Value& arr = arg(a, 0);
  if (arr.isUndefined()) return Value();
  const Value& fn = arg(a, 1);
  bool found = false;
  Value result;
  size_t n = arr.size();
  for (size_t i = 0; i < n; ++i) {
    Value item = arr.at(i);
    // Without a predicate every item passes, so the array must then hold exactly one.
    bool pos = true;
    if (fn.isDefined()) pos = toBoolean(ev.apply(fn, hofArgs(ev, fn, item, num(static_cast<double>(i)), arr), Value(), env));
    // The loop goes on after a hit, because a second match has to be noticed.
    if (pos) {
      if (found) throwError("D3138");
      result = item;
      found = true;
    }
  }
  if (!found) throwError("D3139");
  return result;
}
Value fnReduce(Evaluator& ev, Args& a, const Value&, Env* env) {
  const Value& arr = arg(a, 0);
  if (arr.isUndefined()) return Value();
  const Value& fn = arg(a, 1);
  int n = ev.arity(fn);
  // The callback needs the accumulated value and the current item, so a smaller arity is an error
  // even for an empty array.
  if (n < 2) {
    Error e("D3050", -1);
    e.index = "2";
    throw e;
  }
  Value result;
  size_t i = 0;
  size_t len = arr.size();
  // Without a start value the first item takes that role and the loop begins at the second. An
  // empty array then gives undefined.
  if (arg(a, 2).isUndefined() && len > 0) {
    result = arr.at(0);
    i = 1;
  } else {
    result = arg(a, 2);
  }
  for (; i < len; ++i) {
    Args args{result, arr.at(i)};
    if (n >= 3) args.push_back(num(static_cast<double>(i)));
    if (n >= 4) args.push_back(arr);
    result = ev.apply(fn, std::move(args), Value(), env);
  }
  return result;
}
// Sorts v in place through copies of its halves. The index checks hold whatever greater answers,
// which matters because a script can supply it; std::sort requires a consistent ordering.
void mergeSort(std::vector<Value>& v, const std::function<bool(const Value&, const Value&)>& greater) {
  if (v.size() <= 1) return;
  size_t mid = v.size() / 2;
  std::vector<Value> l(v.begin(), v.begin() + static_cast<long>(mid)), r(v.begin() + static_cast<long>(mid), v.end());
  mergeSort(l, greater);
  mergeSort(r, greater);
  size_t i = 0, j = 0, k = 0;
  while (i < l.size() && j < r.size()) {
    // The right item goes first only if the left one is strictly greater, so equal items keep
    // their order.
    if (greater(l[i], r[j])) v[k++] = r[j++];
    else v[k++] = l[i++];
  }
  while (i < l.size()) v[k++] = l[i++];
  while (j < r.size()) v[k++] = r[j++];
}
Value fnSort(Evaluator& ev, Args& a, const Value&, Env* env) {
  const Value& arr = arg(a, 0);
  if (arr.isUndefined()) return Value();
  if (arr.size() <= 1) return arr;
  std::vector<Value> items;
  for (size_t i = 0; i < arr.size(); ++i) items.push_back(arr.at(i));
  const Value& fn = arg(a, 1);
  if (fn.isDefined()) {
    // The callback answers whether x belongs after y.
    mergeSort(items, [&](const Value& x, const Value& y) { return toBoolean(ev.apply(fn, {x, y}, Value(), env)); });
  } else {
    // Without a callback the items must be all numbers or all strings; a mixture or another type
    // raises D3070.
    bool nums = true, strs = true;
    for (const Value& x : items) {
      if (!x.isNumber()) nums = false;
      if (!x.isString()) strs = false;
    }
    if (!nums && !strs) throwError("D3070");
    if (nums) mergeSort(items, [](const Value& x, const Value& y) { return x.num() > y.num(); });
    else mergeSort(items, [](const Value& x, const Value& y) { return x.str() > y.str(); });
  }
  return toArrayValue(std::move(items));
}

// ---------------------------------------------------------------- objects

Value fnKeys(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  std::vector<Value> out;
  // With a set, a name already seen is skipped; a null pointer turns that check off.
  auto addKeys = [&](const Value& o, std::unordered_set<std::string>* seen) {
    o.forEachMember([&](std::string_view k, const Value&) {
      if (seen) {
        if (!seen->emplace(k).second) return;
      }
      out.push_back(str(std::string(k)));
    });
  };
  if (v.isArray()) {
    // Shared by all elements, so a name found in several objects is listed once, at its first
    // place.
    std::unordered_set<std::string> seen;
    for (size_t i = 0; i < v.size(); ++i) addKeys(v.at(i), &seen);
  } else if (v.isObject()) {
    addKeys(v, nullptr);
  }
  return seqOf(std::move(out));
}
Value fnLookup(Evaluator&, Args& a, const Value&, Env*) {
  // A key that is not a string is looked up as an empty name.
  return lookupKey(arg(a, 0), arg(a, 1).isString() ? arg(a, 1).str() : std::string_view());
}
// Flattens nested arrays and turns each member into an object of its own: {"a":1,"b":2} adds
// {"a":1} and {"b":2}. Other defined values are added unchanged.
void spreadInto(std::vector<Value>& out, const Value& v) {
  if (v.isArray()) {
    for (size_t i = 0; i < v.size(); ++i) spreadInto(out, v.at(i));
  } else if (v.isObject()) {
    v.forEachMember([&](std::string_view k, const Value& m) {
      auto o = make<ObjectData>();
      o->set(k, m);
      out.push_back(Value::object(std::move(o)));
    });
  } else if (v.isDefined()) {
    out.push_back(v);
  }
}
Value fnSpread(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (!v.isArray() && !v.isObject()) return v;
  std::vector<Value> out;
  spreadInto(out, v);
  return seqOf(std::move(out));
}
Value fnMerge(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  auto o = make<ObjectData>();
  // Objects are applied in array order, all into the one new object.
  for (size_t i = 0; i < v.size(); ++i) v.at(i).forEachMember([&](std::string_view k, const Value& m) { o->set(k, m); });
  return Value::object(std::move(o));
}
Value fnEach(Evaluator& ev, Args& a, const Value&, Env* env) {
  const Value& obj = arg(a, 0);
  if (obj.isUndefined()) return Value();
  const Value& fn = arg(a, 1);
  std::vector<Value> out;
  std::vector<std::pair<std::string, Value>> members;
  // Members are copied out first, so the callback runs after the walk over the object has
  // finished.
  obj.forEachMember([&](std::string_view k, const Value& m) { members.emplace_back(std::string(k), m); });
  for (auto& m : members) {
    // The value comes first, then the name and the object, so a callback with one parameter
    // receives the value.
    Value r = ev.apply(fn, hofArgs(ev, fn, m.second, str(m.first), obj), Value(), env);
    if (r.isDefined()) out.push_back(std::move(r));
  }
  return seqOf(std::move(out));
}
Value fnSift(Evaluator& ev, Args& a, const Value&, Env* env) {
  const Value& obj = arg(a, 0);
  if (obj.isUndefined()) return Value();
  const Value& fn = arg(a, 1);
  auto o = make<ObjectData>();
  std::vector<std::pair<std::string, Value>> members;
  obj.forEachMember([&](std::string_view k, const Value& m) { members.emplace_back(std::string(k), m); });
  for (auto& m : members) {
    Value r = ev.apply(fn, hofArgs(ev, fn, m.second, str(m.first), obj), Value(), env);
    if (toBoolean(r)) o->set(m.first, m.second);
  }
  // If no member passes, the result is undefined and not an empty object.
  if (o->members.empty()) return Value();
  return Value::object(std::move(o));
}
Value fnError(Evaluator&, Args& a, const Value&, Env*) {
  Error e("D3137", -1);
  // The fallback text is used when no string message was given.
  e.extra = arg(a, 0).isString() ? std::string(arg(a, 0).str()) : "$error() function evaluated";
  throw e;
}
Value fnAssert(Evaluator&, Args& a, const Value&, Env*) {
  // Uses the language's truth rules through toBoolean, so the condition need not be a boolean
  // here.
  if (!toBoolean(arg(a, 0))) {
    Error e("D3141", -1);
    e.extra = arg(a, 1).isString() ? std::string(arg(a, 1).str()) : "$assert() statement failed";
    throw e;
  }
  return Value();
}
Value fnClone(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  return v.isUndefined() ? Value() : deepClone(v);
}

// ---------------------------------------------------------------- eval / time

Value fnEval(Evaluator& ev, Args& a, const Value& input, Env* env) {
  const Value& expr = arg(a, 0);
  if (expr.isUndefined()) return Value();
  Value focus = input;
  if (arg(a, 1).isDefined()) {
    focus = arg(a, 1);
    // A plain array is copied into a new sequence flagged as outer wrapper, so the flag is not set
    // on the caller's own array.
    if (focus.isArray() && !focus.isSequence()) {
      auto s = newSequence();
      for (size_t i = 0; i < focus.size(); ++i) s->items.push_back(focus.at(i));
      s->outerWrapper = true;
      focus = Value::array(std::move(s));
    }
  }
  const Program* prog;
  try {
    // The program is handed to the evaluator, and prog merely points to it for the evaluation
    // below.
    prog = ev.adopt(parse(expr.str()));
  } catch (Error& err) {
    // finish() runs before the message is read and quoted into the new error.
    err.finish();
    Error e("D3120", -1);
    e.value = "\"" + err.message + "\"";
    e.hasValue = true;
    throw e;
  }
  try {
    return ev.eval(prog->root, focus, env);
  } catch (Error& err) {
    // This code passes through unchanged, so nested $eval calls do not rewrap it as D3121.
    if (err.code == "U1001") throw;
    err.finish();
    Error e("D3121", -1);
    e.value = "\"" + err.message + "\"";
    e.hasValue = true;
    throw e;
  }
}
// Reads the evaluator's clock, the same source that fnNow formats.
Value fnMillis(Evaluator& ev, Args&, const Value&, Env*) { return num(static_cast<double>(ev.nowMillis())); }
Value fnNow(Evaluator& ev, Args& a, const Value&, Env*) {
  return str(formatDateTime(static_cast<double>(ev.nowMillis()), arg(a, 0), arg(a, 1)));
}
Value fnFromMillis(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  return str(formatDateTime(v.num(), arg(a, 1), arg(a, 2)));
}
Value fnToMillis(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  return parseDateTime(std::string(v.str()), arg(a, 1));
}
Value fnFormatNumber(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  return str(formatNumber(v.num(), std::string(arg(a, 1).str()), arg(a, 2)));
}
// Rounds to a whole number and writes it in a radix from 2 to 36, with 10 as the default.
Value fnFormatBase(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  double radix = arg(a, 1).isDefined() ? arg(a, 1).num() : 10;
  if (radix < 2 || radix > 36) throwError("D3100", -1, &arg(a, 1));
  double x = std::round(v.num());
  bool neg = x < 0;
  x = std::fabs(x);
  int r = static_cast<int>(radix);
  std::string out;
  if (x == 0) out = "0";
  // Produces the lowest digit first. 255 in radix 16 gives 15 and 15, so "ff".
  while (x >= 1) {
    double q = std::floor(x / r);
    int d = static_cast<int>(x - q * r);
    out += "0123456789abcdefghijklmnopqrstuvwxyz"[d];
    x = q;
  }
  // The sign is added last because the reversal moves it to the front: -5 in radix 2 is built as
  // "101-" and becomes "-101".
  if (neg) out += '-';
  std::reverse(out.begin(), out.end());
  return str(std::move(out));
}
Value fnFormatInteger(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  return str(formatInteger(v.num(), std::string(arg(a, 1).str())));
}
Value fnParseInteger(Evaluator&, Args& a, const Value&, Env*) {
  const Value& v = arg(a, 0);
  if (v.isUndefined()) return Value();
  return parseInteger(std::string(v.str()), std::string(arg(a, 1).str()));
}

// One row of the function table; findBuiltin turns it into a Builtin with a parsed signature.
struct Def {
  const char* name;
  const char* sig;
  int arity;
  Value (*impl)(Evaluator&, Args&, const Value&, Env*);
};

// Names are stored without the leading $. A new function needs a row here to be found, and its
// signature should agree with the arguments its code reads through arg().
const Def kDefs[] = {
    {"sum", "<a<n>:n>", 1, fnSum},
    {"count", "<a:n>", 1, fnCount},
    {"max", "<a<n>:n>", 1, fnMax},
    {"min", "<a<n>:n>", 1, fnMin},
    {"average", "<a<n>:n>", 1, fnAverage},
    {"string", "<x-b?:s>", 1, fnString},
    {"substring", "<s-nn?:s>", 3, fnSubstring},
    {"substringBefore", "<s-s:s>", 2, fnSubstringBefore},
    {"substringAfter", "<s-s:s>", 2, fnSubstringAfter},
    {"lowercase", "<s-:s>", 1, fnLowercase},
    {"uppercase", "<s-:s>", 1, fnUppercase},
    {"length", "<s-:n>", 1, fnLength},
    {"trim", "<s-:s>", 1, fnTrim},
    {"pad", "<s-ns?:s>", 3, fnPad},
    {"match", "<s-f<s:o>n?:a<o>>", 3, fnMatch},
    {"contains", "<s-(sf):b>", 2, fnContains},
    {"replace", "<s-(sf)(sf)n?:s>", 4, fnReplace},
    {"split", "<s-(sf)n?:a<s>>", 3, fnSplit},
    {"join", "<a<s>s?:s>", 2, fnJoin},
    {"formatNumber", "<n-so?:s>", 3, fnFormatNumber},
    {"formatBase", "<n-n?:s>", 2, fnFormatBase},
    {"formatInteger", "<n-s:s>", 2, fnFormatInteger},
    {"parseInteger", "<s-s:n>", 2, fnParseInteger},
    {"number", "<(nsb)-:n>", 1, fnNumber},
    {"floor", "<n-:n>", 1, fnFloor},
    {"ceil", "<n-:n>", 1, fnCeil},
    {"round", "<n-n?:n>", 2, fnRound},
    {"abs", "<n-:n>", 1, fnAbs},
    {"sqrt", "<n-:n>", 1, fnSqrt},
    {"power", "<n-n:n>", 2, fnPower},
    {"random", "<:n>", 0, fnRandom},
    {"boolean", "<x-:b>", 1, fnBoolean},
    {"not", "<x-:b>", 1, fnNot},
    {"map", "<af>", 2, fnMap},
    {"zip", "<a+>", 0, fnZip},
    {"filter", "<af>", 2, fnFilter},
    {"single", "<af?>", 2, fnSingle},
    {"reduce", "<afj?:j>", 3, fnReduce},
    {"sift", "<o-f?:o>", 2, fnSift},
    {"keys", "<x-:a<s>>", 1, fnKeys},
    {"lookup", "<x-s:x>", 2, fnLookup},
    {"append", "<xx:a>", 2, fnAppend},
    {"exists", "<x:b>", 1, fnExists},
    {"spread", "<x-:a<o>>", 1, fnSpread},
    {"merge", "<a<o>:o>", 1, fnMerge},
    {"reverse", "<a:a>", 1, fnReverse},
    {"each", "<o-f:a>", 2, fnEach},
    {"error", "<s?:x>", 1, fnError},
    {"assert", "<bs?:x>", 2, fnAssert},
    {"type", "<x:s>", 1, fnType},
    {"sort", "<af?:a>", 2, fnSort},
    {"shuffle", "<a:a>", 1, fnShuffle},
    {"distinct", "<x:x>", 1, fnDistinct},
    {"base64encode", "<s-:s>", 1, fnBase64Encode},
    {"base64decode", "<s-:s>", 1, fnBase64Decode},
    {"encodeUrlComponent", "<s-:s>", 1, fnEncodeUrlComponent},
    {"encodeUrl", "<s-:s>", 1, fnEncodeUrl},
    {"decodeUrlComponent", "<s-:s>", 1, fnDecodeUrlComponent},
    {"decodeUrl", "<s-:s>", 1, fnDecodeUrl},
    {"eval", "<sx?:x>", 2, fnEval},
    {"toMillis", "<s-s?:n>", 2, fnToMillis},
    {"fromMillis", "<n-s?s?:s>", 3, fnFromMillis},
    {"clone", "<(oa)-:o>", 1, fnClone},
    {"now", "<s?s?:s>", 2, fnNow},
    {"millis", "<:n>", 0, fnMillis},
};

}  // namespace

const Builtin* findBuiltin(std::string_view name) {
  // Built on the first call and not changed afterwards, so the returned pointers stay valid. The
  // keys are views of the string literals in kDefs.
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, Builtin>();
    for (const Def& d : kDefs) t->emplace(d.name, Builtin{d.name, Signature::parse(d.sig, 0), d.arity, d.impl});
    return t;
  }();
  auto it = table->find(name);
  return it == table->end() ? nullptr : &it->second;
}

// Runs a regex that is called like a function. The result follows the matcher protocol that
// Matcher::next reads, with a "next" function to continue; no match or a first argument that is
// not a string gives undefined.
Value callRegex(Evaluator&, const RegexLit* re, Args& args) {
  if (args.empty() || !args[0].isString()) return Value();
  std::string s(args[0].str());
  Match m;
  if (!reExec(re, s, 0, m)) return Value();
  Value o = matchObject(s, m, false);
  auto next = make<FunctionData>(Heap::Type::Native);
  // Kind 2 marks the regex continuation that callNative runs.
  next->nativeKind = 2;
  next->target = Value::regex(re);
  // State for the continuation: the text, and the byte offset where this match ended. The offset
  // is in bytes, unlike the "start" and "end" shown to scripts.
  next->args = {args[0], Value::number(static_cast<double>(m.end))};
  o.obj()->set("next", Value::function(std::move(next)));
  return o;
}

// Runs native function values: kind 1 is a transform, and the rest is treated as a regex
// continuation made by callRegex or by an earlier call of this function.
Value callNative(Evaluator& ev, FunctionData* f, Args& args, const Value&, Env*) {
  if (f->nativeKind == 1) return runTransform(ev, f, args);
  // Regex "next": continue matching after the previous match.
  const RegexLit* re = f->target.regexLit();
  std::string s(f->args[0].str());
  size_t from = static_cast<size_t>(f->args[1].num());
  // At the end of the text there is nothing left to search, and undefined ends the chain.
  if (from >= s.size()) return Value();
  Match m;
  if (!reExec(re, s, from, m)) return Value();
  // An empty match would hand the same offset to the next call, so it raises D1004, as
  // Matcher::next does after its first match.
  if (m.end == m.start) throwError("D1004");
  Value o = matchObject(s, m, false);
  auto next = make<FunctionData>(Heap::Type::Native);
  next->nativeKind = 2;
  next->target = f->target;
  // Each match gets a new function with its own offset, so calling an older "next" again repeats
  // the same step.
  next->args = {f->args[0], Value::number(static_cast<double>(m.end))};
  o.obj()->set("next", Value::function(std::move(next)));
  return o;
}

}  // namespace jsonata
