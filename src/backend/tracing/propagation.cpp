/*
 * Carries the trace identity and baggage of a call across processes as text headers, in the W3C
 * and Jaeger formats. Inject reads a base::Context and sets headers on a carrier; Extract reads
 * headers and returns a context built on the one it was given. Malformed input is never reported:
 * what cannot be parsed is ignored and that part of the context stays as it was. A composite runs
 * several propagators in order over the same carrier, passing the context from one to the next
 * when extracting.
 */
#include "backend/tracing/propagation.h"

#include <algorithm>
#include <cctype>

#include "backend/tracing/context.h"
#include "base/encoding.h"
#include "base/strings.h"

namespace tracing {
namespace {

// True for empty text too, so callers check the length first. Upper-case digits fail.
bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---- W3C Trace Context ----

// A tracestate list: at most 32 members "key=value", keys lower case.
bool validTraceState(std::string_view ts) {
  size_t members = 0;
  while (!ts.empty()) {
    size_t comma = ts.find(',');
    std::string_view m = base::TrimSpaceTab(ts.substr(0, comma));
    ts = comma == std::string_view::npos ? std::string_view() : ts.substr(comma + 1);
    // Empty members are skipped and not counted: "a=1,,b=2" passes with two members.
    if (m.empty()) continue;
    size_t eq = m.find('=');
    // Refuses an empty key, a missing "=" and an empty value.
    if (eq == 0 || eq == std::string_view::npos || eq + 1 == m.size()) return false;
    for (char c : m.substr(0, eq))
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' || c == '/' ||
            c == '@'))
        return false;
    // A second "=" fails as well, since the value starts after the first one.
    for (char c : m.substr(eq + 1))
      if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
    if (++members > 32) return false;
  }
  return true;
}

class traceContext final : public TextMapPropagator {
 public:
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    SpanContext sc = SpanContextFromContext(ctx);
    if (!sc.IsValid()) return;
    static constexpr char kDigits[] = "0123456789abcdef";
    // Only the sampled bit is sent; other flag bits of the span context are dropped here.
    uint8_t f = sc.flags & kFlagSampled;
    std::string v = "00-" + sc.traceId.Hex() + "-" + sc.spanId.Hex() + "-" + kDigits[f >> 4] + kDigits[f & 0xf];
    carrier.Set("traceparent", v);
    if (!sc.traceState.empty()) carrier.Set("tracestate", sc.traceState);
  }

  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    auto tp = carrier.Get("traceparent");
    if (!tp) return ctx;
    std::string_view h = base::TrimSpaceTab(*tp);
    // version "-" trace-id "-" parent-id "-" flags, then more fields only
    // for versions after 00.
    if (h.size() < 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return ctx;
    // Offsets follow from the field widths: 2 digits and a dash put the trace id at 3, 32 more and
    // a dash the parent id at 36, 16 more and a dash the flags at 53, ending at 55.
    std::string_view version = h.substr(0, 2), tid = h.substr(3, 32), sid = h.substr(36, 16),
                     flags = h.substr(53, 2);
    // The standard reserves version "ff" as invalid.
    if (!isLowerHex(version) || version == "ff") return ctx;
    // Version 00 must end right after the flags. A later version may go on, but only with a dash,
    // so "01-...-01-x" is still read by its first four fields.
    if (version == "00" && h.size() != 55) return ctx;
    if (version != "00" && h.size() > 55 && h[55] != '-') return ctx;
    if (!isLowerHex(tid) || !isLowerHex(sid) || !isLowerHex(flags)) return ctx;
    SpanContext sc;
    if (!TraceId::FromHex(tid, &sc.traceId) || !SpanId::FromHex(sid, &sc.spanId)) return ctx;
    if (!sc.IsValid()) return ctx;
    sc.flags = static_cast<uint8_t>((base::HexDigitValue(flags[0]) << 4 | base::HexDigitValue(flags[1])) & kFlagSampled);
    // A bad tracestate is dropped alone; the trace and parent ids are kept, so the trace still
    // continues.
    if (auto ts = carrier.Get("tracestate")) {
      std::string_view t = base::TrimSpaceTab(*ts);
      if (validTraceState(t)) sc.traceState = std::string(t);
    }
    return ContextWithRemoteSpanContext(ctx, std::move(sc));
  }

  std::vector<std::string> Fields() const override { return {"traceparent", "tracestate"}; }
  std::string Name() const override { return "tracecontext"; }
};

// ---- W3C Baggage ----

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  for (char c : s) {
    // Bytes from 0x80 up fail whether char is signed (negative, so below 0x20) or unsigned (above
    // 0x7f).
    if (c <= 0x20 || c >= 0x7f || kSeparators.find(c) != std::string_view::npos) return false;
  }
  return true;
}

// Printable ASCII without space, double quote, comma, semicolon and backslash. The parameter is
// unsigned so that bytes from 0x80 up compare as large values and fail.
bool isBaggageOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) || (c >= 0x3c && c <= 0x5b) ||
         (c >= 0x5d && c <= 0x7e);
}

// Counts distinct keys of an incoming header; a repeated key takes no new place.
constexpr size_t kMaxBaggageMembers = 180;
// Limits an incoming header before it is parsed and an outgoing one while it is built.
constexpr size_t kMaxBaggageBytes = 8192;

// Parses a whole baggage header; any malformed member discards it all.
bool parseBaggage(std::string_view h, Baggage* out) {
  if (h.size() > kMaxBaggageBytes) return false;
  // Filled aside, so *out is untouched when a later member fails.
  Baggage b;
  while (!h.empty()) {
    size_t comma = h.find(',');
    std::string_view m = base::TrimSpaceTab(h.substr(0, comma));
    h = comma == std::string_view::npos ? std::string_view() : h.substr(comma + 1);
    // "a=1,,b=2" fails here, while the trailing comma of "a=1," leaves nothing to read and passes.
    if (m.empty()) return false;
    std::string_view props;
    // Properties are cut off before "=" is looked for, because they may contain one: "a=1;p=2"
    // gives key "a", value "1" and properties "p=2", and "a;p=2" fails for want of a value.
    size_t semi = m.find(';');
    if (semi != std::string_view::npos) {
      props = base::TrimSpaceTab(m.substr(semi + 1));
      m = base::TrimSpaceTab(m.substr(0, semi));
    }
    size_t eq = m.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = base::TrimSpaceTab(m.substr(0, eq)), rawValue = base::TrimSpaceTab(m.substr(eq + 1));
    if (!isToken(key)) return false;
    std::string value;
    if (!PercentDecode(rawValue, &value)) return false;
    // Checks the text as sent, not the decoded value: "a%20b" is accepted and becomes "a b", but a
    // raw space inside the value fails.
    if (std::any_of(rawValue.begin(), rawValue.end(),
                    [](char c) { return c != '%' && !isBaggageOctet(static_cast<unsigned char>(c)); }))
      return false;
    // The last value of a repeated key wins but keeps the first one's place: "a=1,b=2,a=3" gives
    // a=3, b=2.
    auto it = std::find_if(b.begin(), b.end(), [&](const BaggageMember& x) { return x.key == key; });
    if (it != b.end()) {
      it->value = std::move(value);
      it->properties = std::string(props);
      continue;
    }
    if (b.size() >= kMaxBaggageMembers) return false;
    b.push_back(BaggageMember{std::string(key), std::move(value), std::string(props)});
  }
  *out = std::move(b);
  return true;
}

class baggagePropagator final : public TextMapPropagator {
 public:
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    const Baggage* b = BaggageFromContext(ctx);
    if (!b || b->empty()) return;
    std::string v;
    for (const auto& m : *b) {
      // A key that is no token would make the receiver discard the whole header, so only this
      // member is left out.
      if (!isToken(m.key)) continue;
      std::string item = m.key + "=" + PercentEncodeBaggage(m.value);
      if (!m.properties.empty()) item += ";" + m.properties;
      // The extra 1 is for the comma and is counted for the first member too. After 8000 bytes an
      // item of 191 still fits, while one of 192 ends the list; later members are dropped even if
      // shorter.
      if (v.size() + item.size() + 1 > kMaxBaggageBytes) break;
      if (!v.empty()) v += ',';
      v += item;
    }
    if (!v.empty()) carrier.Set("baggage", v);
  }

  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    auto h = carrier.Get("baggage");
    if (!h) return ctx;
    Baggage b;
    if (!parseBaggage(*h, &b) || b.empty()) return ctx;
    return ContextWithBaggage(ctx, std::move(b));
  }

  std::vector<std::string> Fields() const override { return {"baggage"}; }
  std::string Name() const override { return "baggage"; }
};

// ---- Jaeger ----

constexpr std::string_view kUberTraceId = "uber-trace-id";
constexpr std::string_view kUberBaggagePrefix = "uberctx-";

// Left-pads a hex id of up to n digits to exactly n digits.
bool padHex(std::string_view s, size_t n, std::string* out) {
  // Too long an id fails rather than being cut. With n = 4, "1A" becomes "001a".
  if (s.empty() || s.size() > n) return false;
  for (char c : s)
    if (base::HexDigitValue(c) < 0) return false;
  *out = std::string(n - s.size(), '0') + base::ToLowerASCII(s);
  return true;
}

class jaegerPropagator final : public TextMapPropagator {
 public:
  // Writes "trace:span:0:flags", with the parent field fixed at 0. Baggage goes out even without a
  // valid span, one header per member and without its properties.
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    SpanContext sc = SpanContextFromContext(ctx);
    if (sc.IsValid()) {
      carrier.Set(kUberTraceId, sc.traceId.Hex() + ":" + sc.spanId.Hex() + ":0:" + (sc.IsSampled() ? "1" : "0"));
    }
    if (const Baggage* b = BaggageFromContext(ctx))
      for (const auto& m : *b)
        if (isToken(m.key)) carrier.Set(std::string(kUberBaggagePrefix) + base::ToLowerASCII(m.key), PercentEncodeBaggage(m.value));
  }

  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    base::Context out = ctx;
    if (auto h = carrier.Get(kUberTraceId)) {
      std::string decoded;
      // The value may arrive with its colons encoded, as in "1a%3A2b%3A0%3A1". If decoding fails,
      // the text is parsed as it came.
      if (!PercentDecode(base::TrimSpaceTab(*h), &decoded)) decoded = std::string(base::TrimSpaceTab(*h));
      SpanContext sc;
      if (parseUberTraceId(decoded, &sc)) out = ContextWithRemoteSpanContext(out, std::move(sc));
    }
    Baggage b;
    for (const auto& key : carrier.Keys()) {
      std::string k = base::ToLowerASCII(key);
      // The prefix is matched in any letter case; a header that is only the prefix names no key
      // and is skipped.
      if (k.size() <= kUberBaggagePrefix.size() || k.rfind(kUberBaggagePrefix, 0) != 0) continue;
      // Looks up the key as the carrier spelled it, since the lower-cased form might not be found.
      // A value that cannot be decoded loses only its own entry.
      auto v = carrier.Get(key);
      std::string value;
      if (!v || !PercentDecode(*v, &value)) continue;
      b.push_back(BaggageMember{k.substr(kUberBaggagePrefix.size()), std::move(value), {}});
    }
    // With no entries found, baggage already in the context stays.
    if (!b.empty()) out = ContextWithBaggage(out, std::move(b));
    return out;
  }

  std::vector<std::string> Fields() const override { return {std::string(kUberTraceId)}; }
  std::string Name() const override { return "jaeger"; }

 private:
  // Needs exactly four fields. "1a:2b:0:1" gives both ids padded with zeros to full width and the
  // sampled flag; the parent must be valid hex but is not kept. *sc is written only on success.
  static bool parseUberTraceId(std::string_view v, SpanContext* sc) {
    std::vector<std::string_view> parts;
    while (true) {
      size_t c = v.find(':');
      // Pushed before the end test, so text after the last colon counts as a field even when
      // empty.
      parts.push_back(v.substr(0, c));
      if (c == std::string_view::npos) break;
      v = v.substr(c + 1);
    }
    if (parts.size() != 4) return false;
    std::string tid, sid, parent;
    if (!padHex(parts[0], 32, &tid) || !padHex(parts[1], 16, &sid) || !padHex(parts[2], 16, &parent)) return false;
    if (parts[3].empty() || parts[3].size() > 2) return false;
    int flags = 0;
    for (char c : parts[3]) {
      int d = base::HexDigitValue(c);
      if (d < 0) return false;
      // Two digits at most, so flags stays within 0xff: "01" gives 1 and "4" gives 4, which is not
      // sampled.
      flags = flags << 4 | d;
    }
    SpanContext out;
    if (!TraceId::FromHex(tid, &out.traceId) || !SpanId::FromHex(sid, &out.spanId) || !out.IsValid()) return false;
    // Bit 1 is "sampled", bit 2 "debug", which implies sampled.
    if (flags & 0x03) out.flags = kFlagSampled;
    *sc = std::move(out);
    return true;
  }
};

// ---- composite ----

class compositePropagator final : public TextMapPropagator {
 public:
  explicit compositePropagator(std::vector<PropagatorPtr> parts) : parts_(std::move(parts)) {}
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    for (const auto& p : parts_) p->Inject(ctx, carrier);
  }
  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    base::Context out = ctx;
    // Each part sees what the earlier ones stored. When two parts both find a parent span, the
    // later one's becomes current, so the order of parts matters.
    for (const auto& p : parts_) out = p->Extract(out, carrier);
    return out;
  }
  std::vector<std::string> Fields() const override {
    std::vector<std::string> out;
    // A header named by several parts is listed once, at its first place.
    for (const auto& p : parts_)
      for (auto& f : p->Fields())
        if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
    return out;
  }
  // Nests the names in order, for example "composite(tracecontext,baggage)".
  std::string Name() const override {
    std::string n = "composite(";
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (i) n += ',';
      n += parts_[i]->Name();
    }
    return n + ")";
  }

 private:
  std::vector<PropagatorPtr> parts_;
};

}  // namespace

// Looks the key up exactly as given. The view points into the map's own value, so it must not be
// used after that entry is changed or removed.
std::optional<std::string_view> MapCarrier::Get(std::string_view key) const {
  auto it = m_->find(std::string(key));
  if (it == m_->end()) return std::nullopt;
  return std::string_view(it->second);
}

// Lower-cases the key, so "Baggage" and "baggage" share one entry and the later value replaces the
// earlier.
void MapCarrier::Set(std::string_view key, std::string_view value) { (*m_)[base::ToLowerASCII(key)] = std::string(value); }

// Returns copies, so the map may change while a caller walks the list.
std::vector<std::string> MapCarrier::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(m_->size());
  for (const auto& [k, v] : *m_) keys.push_back(k);
  return keys;
}

// The percent sign is allowed in baggage but must be encoded all the same, or PercentDecode would
// take it for an escape: "50%" becomes "50%25".
std::string PercentEncodeBaggage(std::string_view s) {
  return base::PercentEncode(s, [](unsigned char c) { return isBaggageOctet(c) && c != '%'; });
}

// Leaves *out alone on failure. A plus sign stays a plus sign, and decoded bytes are not checked.
bool PercentDecode(std::string_view s, std::string* out) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      r += s[i];
      continue;
    }
    // Two characters must follow the percent sign: "%4" fails (2 >= 2), "%41" passes (2 < 3) and
    // gives "A".
    if (i + 2 >= s.size()) return false;
    int hi = base::HexDigitValue(s[i + 1]), lo = base::HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    r += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  *out = std::move(r);
  return true;
}

// Made on the first call and shared by all callers, which works because the class has no fields
// and its methods are const.
PropagatorPtr TraceContextPropagator() {
  static const PropagatorPtr p = std::make_shared<traceContext>();
  return p;
}
PropagatorPtr BaggagePropagator() {
  static const PropagatorPtr p = std::make_shared<baggagePropagator>();
  return p;
}
PropagatorPtr JaegerPropagator() {
  static const PropagatorPtr p = std::make_shared<jaegerPropagator>();
  return p;
}
// Makes a new object on each call. The parts run in the order given and must not be null, since
// they are called unchecked.
PropagatorPtr CompositePropagator(std::vector<PropagatorPtr> parts) {
  return std::make_shared<compositePropagator>(std::move(parts));
}

}  // namespace tracing
