/*
 * Checks how span contexts and baggage are read from and written to carriers in the W3C and Jaeger
 * header formats. Most tests put headers in a map, wrap it in a carrier, extract into a background
 * context and inspect the result; the round trips then inject that context into an empty map and
 * compare the headers. The last tests cover building propagators from a configured list, carriers
 * with repeated keys and a propagator that combines both formats.
 */
#include "backend/tracing/propagation.h"

#include <gtest/gtest.h>

#include "backend/tracing/context.h"
#include "internal/tracerprovider/tracerprovider.h"

namespace tracing {
namespace {

using Headers = std::map<std::string, std::string>;

// Starts from a background context, so a valid result can only come from the headers. Headers that
// cannot be used give a SpanContext whose IsValid is false.
SpanContext extract(const PropagatorPtr& p, Headers h) {
  MapCarrier c(h);
  return SpanContextFromContext(p->Extract(base::Context::Background(), c));
}

TEST(TraceContext, ExtractTable) {
  const std::string tid = "4bf92f3577b34da6a3ce929d0e0e4736", sid = "00f067aa0ba902b7";
  // The sampled column is compared only for valid rows. Sampling is the lowest flag bit: 09 is
  // binary 1001, so it counts as sampled, while 00 does not. An all-zero trace or span ID makes
  // the header invalid.
  struct Case {
    std::string header;
    bool valid;
    bool sampled;
  } cases[] = {
      {"00-" + tid + "-" + sid + "-01", true, true},
      {"00-" + tid + "-" + sid + "-00", true, false},
      {"00-" + tid + "-" + sid + "-09", true, true},  // unknown flag bits are ignored
      {"00-00000000000000000000000000000000-" + sid + "-01", false, false},
      {"00-" + tid + "-0000000000000000-01", false, false},
      {"00-" + tid + "-" + sid + "-01-extra", false, false},  // version 00 has exactly four fields
      {"01-" + tid + "-" + sid + "-01-extra", true, true},    // later versions may add fields
      {"ff-" + tid + "-" + sid + "-01", false, false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + sid + "-01", false, false},  // upper case
      {"00-" + tid + "-" + sid, false, false},
      {"garbage", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SpanContext sc = extract(TraceContextPropagator(), {{"traceparent", c.header}});
    EXPECT_EQ(sc.IsValid(), c.valid) << c.header;
    if (c.valid) {
      EXPECT_EQ(sc.traceId.Hex(), tid);
      EXPECT_EQ(sc.spanId.Hex(), sid);
      EXPECT_EQ(sc.IsSampled(), c.sampled) << c.header;
      EXPECT_TRUE(sc.remote);
    }
  }
}

TEST(TraceContext, RoundTripKeepsTraceState) {
  Headers in{{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
             {"tracestate", "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7"}};
  MapCarrier cin(in);
  base::Context ctx = TraceContextPropagator()->Extract(base::Context::Background(), cin);
  Headers out;
  MapCarrier cout(out);
  TraceContextPropagator()->Inject(ctx, cout);
  // Comparing whole maps also proves that no extra header is written and that the trace state
  // comes back unchanged.
  EXPECT_EQ(out, in);

  // An invalid trace state is dropped, the span context kept.
  in["tracestate"] = "not a list";
  SpanContext sc = extract(TraceContextPropagator(), in);
  EXPECT_TRUE(sc.IsValid());
  EXPECT_EQ(sc.traceState, "");
}

TEST(TraceContext, NothingToInjectWithoutSpan) {
  Headers out;
  MapCarrier c(out);
  TraceContextPropagator()->Inject(base::Context::Background(), c);
  // Without a span, no header may appear at all, not even one with zero IDs.
  EXPECT_TRUE(out.empty());
}

TEST(Jaeger, ExtractTable) {
  // The header fields are trace ID, span ID, parent ID and flags. Short IDs are padded with zeros
  // on the left: a 16-digit trace ID gets 16 zeros, and the 14-digit f067aa0ba902b7 becomes
  // 00f067aa0ba902b7. In the flags, 1 means sampled and 2 debug, so 3 sets both.
  struct Case {
    std::string header;
    std::string traceId;  // empty: invalid
    std::string spanId;
    bool sampled;
  } cases[] = {
      {"4bf92f3577b34da6a3ce929d0e0e4736:00f067aa0ba902b7:0:1", "4bf92f3577b34da6a3ce929d0e0e4736",
       "00f067aa0ba902b7", true},
      {"a3ce929d0e0e4736:00f067aa0ba902b7:0:0", "0000000000000000a3ce929d0e0e4736", "00f067aa0ba902b7", false},
      {"a3ce929d0e0e4736:f067aa0ba902b7:0:3", "0000000000000000a3ce929d0e0e4736", "00f067aa0ba902b7", true},
      {"a3ce929d0e0e4736%3A00f067aa0ba902b7%3A0%3A1", "0000000000000000a3ce929d0e0e4736", "00f067aa0ba902b7",
       true},  // URL-encoded separators
      {"A3CE929D0E0E4736:00F067AA0BA902B7:0:2", "0000000000000000a3ce929d0e0e4736", "00f067aa0ba902b7",
       true},  // debug implies sampled
      {"0:00f067aa0ba902b7:0:1", "", "", false},
      {"a3ce929d0e0e4736:0:0:1", "", "", false},
      {"4bf92f3577b34da6a3ce929d0e0e47361:00f067aa0ba902b7:0:1", "", "", false},  // 33 digits
      {"a3ce929d0e0e4736:00f067aa0ba902b7:0", "", "", false},
      {"xyz:00f067aa0ba902b7:0:1", "", "", false},
  };
  for (const auto& c : cases) {
    SpanContext sc = extract(JaegerPropagator(), {{"uber-trace-id", c.header}});
    EXPECT_EQ(sc.IsValid(), !c.traceId.empty()) << c.header;
    if (!c.traceId.empty()) {
      EXPECT_EQ(sc.traceId.Hex(), c.traceId) << c.header;
      EXPECT_EQ(sc.spanId.Hex(), c.spanId) << c.header;
      EXPECT_EQ(sc.IsSampled(), c.sampled) << c.header;
    }
  }
}

TEST(Jaeger, InjectAndBaggageHeaders) {
  Headers in{{"uber-trace-id", "4bf92f3577b34da6a3ce929d0e0e4736:00f067aa0ba902b7:0:1"},
             {"uberctx-team", "blue%20green"}};
  MapCarrier cin(in);
  base::Context ctx = JaegerPropagator()->Extract(base::Context::Background(), cin);
  const Baggage* b = BaggageFromContext(ctx);
  // A null pointer stands for a context without baggage, so this must hold before the dereferences
  // below.
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 1u);
  // The key is what follows "uberctx-" in the header name, and the value is percent-decoded.
  // Inject below must reverse both steps.
  EXPECT_EQ((*b)[0].key, "team");
  EXPECT_EQ((*b)[0].value, "blue green");
  Headers out;
  MapCarrier cout(out);
  JaegerPropagator()->Inject(ctx, cout);
  EXPECT_EQ(out["uber-trace-id"], "4bf92f3577b34da6a3ce929d0e0e4736:00f067aa0ba902b7:0:1");
  EXPECT_EQ(out["uberctx-team"], "blue%20green");
}

TEST(Baggage, PercentEncodingRoundTrip) {
  // Each entry is a key, a value and its properties. The first value mixes non-ASCII letters with
  // characters that have a meaning in the header.
  Baggage b{{"user", "Zoë Å,x;y=1 %", ""}, {"plain", "abc", "ttl=30"}};
  base::Context ctx = ContextWithBaggage(base::Context::Background(), b);
  Headers out;
  MapCarrier cout(out);
  BaggagePropagator()->Inject(ctx, cout);
  // Non-ASCII letters are escaped byte by byte in UTF-8, so ë becomes %C3%AB. Comma, semicolon,
  // space and percent are escaped too, while the equals sign stays as it is. Properties follow a
  // semicolon unescaped.
  EXPECT_EQ(out["baggage"], "user=Zo%C3%AB%20%C3%85%2Cx%3By=1%20%25,plain=abc;ttl=30");
  MapCarrier cin(out);
  base::Context extracted = BaggagePropagator()->Extract(base::Context::Background(), cin);
  const Baggage* back = BaggageFromContext(extracted);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].value, "Zoë Å,x;y=1 %");
  EXPECT_EQ((*back)[1].key, "plain");
  EXPECT_EQ((*back)[1].properties, "ttl=30");
}

TEST(Baggage, MalformedHeaderIsDropped) {
  // One bad member spoils the whole header: "k=v,,k2=v2" has two good entries, but the empty one
  // between them drops both. The others lack a value, have a bad escape, a space in the key or a
  // raw quote.
  for (std::string h : {"novalue", "k=v,,k2=v2", "k=%zz", "bad key=v", "k=a\"b"}) {
    Headers in{{"baggage", h}};
    MapCarrier c(in);
    // The result must be null, not an empty baggage.
    EXPECT_EQ(BaggageFromContext(BaggagePropagator()->Extract(base::Context::Background(), c)), nullptr) << h;
  }
}

TEST(NewTextMapPropagator, Lists) {
  // Empty items are skipped, so ",,": like an empty list, gives the default pair. The order of the
  // list is kept, and a single name is not wrapped in a composite. Spaces are not trimmed, so
  // "w3c, jaeger" fails on its second item.
  struct Case {
    std::string list;
    std::string name;  // empty: error
  } cases[] = {
      {"", "composite(tracecontext,baggage)"},
      {",,", "composite(tracecontext,baggage)"},
      {"w3c", "tracecontext"},
      {"jaeger", "jaeger"},
      {"w3c,jaeger", "composite(tracecontext,jaeger)"},
      {"jaeger,,w3c", "composite(jaeger,tracecontext)"},
      {"b3", ""},
      {"w3c, jaeger", ""},
  };
  for (const auto& c : cases) {
    auto p = tracerprovider::NewTextMapPropagator(c.list);
    if (c.name.empty()) {
      ASSERT_FALSE(p.ok()) << c.list;
    } else {
      ASSERT_TRUE(p.ok()) << c.list;
      EXPECT_EQ((*p)->Name(), c.name);
    }
  }
  // The message names only the item that was not recognised, not the whole list.
  EXPECT_EQ(tracerprovider::NewTextMapPropagator("w3c,b3").error().Message(),
            "unsupported OpenTelemetry propagator: \"b3\"");
}

TEST(MultimapCarrier, FirstValueAndJaegerBaggage) {
  // A multimap keeps equal keys in insertion order. Both traceparent values are well formed with
  // different trace IDs, so the check below tells which one was used.
  std::multimap<std::string, std::string> md{
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
      {"traceparent", "00-00000000000000000000000000000001-00f067aa0ba902b7-01"},
      {"uberctx-k", "v"}};
  MultimapCarrier c(md);
  base::Context ctx = TraceContextPropagator()->Extract(base::Context::Background(), c);
  EXPECT_EQ(TraceIdFromContext(ctx), "4bf92f3577b34da6a3ce929d0e0e4736");
  // There is no uber-trace-id here, so this also shows that Jaeger baggage is read without a span
  // context.
  base::Context j = JaegerPropagator()->Extract(base::Context::Background(), c);
  ASSERT_TRUE(BaggageFromContext(j));
  EXPECT_EQ(BaggageFromContext(j)->at(0).value, "v");
}

TEST(Composite, ExtractsFromEither) {
  auto p = *tracerprovider::NewTextMapPropagator("w3c,jaeger");
  // Only the Jaeger header is present, so the W3C propagator, which runs first and finds nothing,
  // must not keep the other from supplying the context.
  SpanContext sc = extract(p, {{"uber-trace-id", "a3ce929d0e0e4736:00f067aa0ba902b7:0:1"}});
  EXPECT_EQ(sc.traceId.Hex(), "0000000000000000a3ce929d0e0e4736");
  Headers out;
  MapCarrier c(out);
  // Injecting writes both formats, whichever one the context was read from.
  p->Inject(ContextWithRemoteSpanContext(base::Context::Background(), sc), c);
  EXPECT_EQ(out.count("traceparent"), 1u);
  EXPECT_EQ(out.count("uber-trace-id"), 1u);
}

}  // namespace
}  // namespace tracing
