/*
 * Builds a small contention profile from the addresses of two functions defined here and checks it
 * three times: in the builder's own message, after compressing and unpacking, and through a
 * separate reader run by node. All tests start from sampleProfile, and the order in which it adds
 * frames decides the indices they assert. Names are stored as indices into a string table, hence
 * the repeated lookups.
 */
#include "profiling/pprof/builder.h"

#include <gtest/gtest.h>

#include "pprof/profile.pb.h"
#include "profile_oracle.h"

namespace proftest_marker {
// Functions whose names must come back out of the profile: external
// linkage (declared first), so their symbols keep these names.
int leafFunction(int x);
int callerFunction(int x);
// If it were inlined, the function would have no code of its own for an address to resolve to.
__attribute__((noinline)) int leafFunction(int x) { return x * 3 + 1; }
__attribute__((noinline)) int callerFunction(int x) { return leafFunction(x) + 2; }
}  // namespace proftest_marker

namespace pprof {
namespace {

uint64_t addrOf(int (*fn)(int)) { return reinterpret_cast<uint64_t>(fn); }

ProfileBuilder sampleProfile() {
  ProfileBuilder b({{"contentions", "count"}, {"delay", "nanoseconds"}}, {"contentions", "count"}, 1);
  // Return addresses point just past a call: +1 lands inside the function.
  std::vector<uint64_t> stack{addrOf(proftest_marker::leafFunction) + 1, addrOf(proftest_marker::callerFunction) + 1,
                              0x10};
  b.AddSample(stack, {3, 3000}, {{"span_id", "00f067aa0ba902b7"}});
  // Repeats the caller's address from the first sample, to show that the location is reused.
  b.AddSample({addrOf(proftest_marker::callerFunction) + 1}, {1, 10});
  return b;
}

TEST(ProfileBuilder, SymbolisesAndDeduplicates) {
  ProfileBuilder b = sampleProfile();
  const auto& p = b.Proto();
  ASSERT_GT(p.string_table_size(), 0);
  // The pprof format reserves index 0 for the empty string, so that an unset index means no name.
  EXPECT_EQ(p.string_table(0), "");
  EXPECT_EQ(p.sample_size(), 2);
  EXPECT_EQ(p.location_size(), 3) << "the caller location is shared by both samples";
  // The three locations give two functions, as 0x10 has none.
  EXPECT_EQ(p.function_size(), 2);
  std::vector<std::string> names;
  for (const auto& f : p.function()) names.push_back(p.string_table(f.name()));
  EXPECT_EQ(names[0], "proftest_marker::leafFunction(int)");
  EXPECT_EQ(names[1], "proftest_marker::callerFunction(int)");
  // The system name keeps the mangled symbol, while the name is demangled.
  EXPECT_EQ(p.string_table(p.function(0).system_name()), "_ZN15proftest_marker12leafFunctionEi");
  EXPECT_EQ(p.location(2).line_size(), 0) << "an unknown address stays unsymbolised";
  ASSERT_GE(p.mapping_size(), 1);
  // The first mapping is the test binary itself, so this depends on the name it is built under.
  EXPECT_NE(p.string_table(p.mapping(0).filename()).find("profiling_pprof_test"), std::string::npos);
}

TEST(ProfileBuilder, GzipRoundTrip) {
  ProfileBuilder b = sampleProfile();
  std::string gz = b.Gzipped();
  ASSERT_GT(gz.size(), 2u);
  // Every gzip stream starts with 0x1f 0x8b. The cast is needed because a signed char would turn
  // 0x8b into a negative number.
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  auto raw = Gunzip(gz);
  ASSERT_TRUE(raw.ok());
  // Also needs Serialize to give the same bytes on each call.
  EXPECT_EQ(*raw, b.Serialize());
  EXPECT_FALSE(Gunzip("not gzip").ok());
  // A stream cut in half must be an error, not a shorter profile.
  EXPECT_FALSE(Gunzip(gz.substr(0, gz.size() / 2)).ok());
}

TEST(ProfileBuilder, IndependentReaderAgrees) {
  std::string json = proftest::decodeWithNode(sampleProfile().Gzipped());
  // The result is also empty when node is missing, so this test fails there and does not skip.
  ASSERT_FALSE(json.empty()) << "node could not decode the profile";
  // The parser owns the memory behind doc and has to outlive it.
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.parse(json);
  EXPECT_EQ(std::string_view(doc["firstString"]), "");
  EXPECT_EQ(std::string_view(doc["sampleTypes"].at(1).at(0)), "delay");
  EXPECT_EQ(std::string_view(doc["periodType"].at(0)), "contentions");
  auto first = doc["samples"].at(0);
  EXPECT_EQ(int64_t(first["values"].at(1)), 3000);
  EXPECT_EQ(std::string_view(first["frames"].at(0)), "proftest_marker::leafFunction(int)");
  EXPECT_EQ(std::string_view(first["labels"]["span_id"]), "00f067aa0ba902b7");
}

}  // namespace
}  // namespace pprof
