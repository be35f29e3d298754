/*
 * Calls the heap and contention profilers several times on the same records and checks that each
 * profile holds only what was added since the call before. The profilers remember the last totals,
 * so every Profile call moves the baseline and the order of the calls is part of what is tested.
 * The correction for sampled heap allocations is checked separately.
 */
#include "profiling/delta/delta.h"

#include <gtest/gtest.h>

#include "pprof/profile.pb.h"

namespace delta {
namespace {

// Rows keep the order of the profile, so comparing them checks the sorting as well.
std::vector<std::vector<int64_t>> values(const pprof::ProfileBuilder& b) {
  std::vector<std::vector<int64_t>> out;
  for (const auto& s : b.Proto().sample()) out.emplace_back(s.value().begin(), s.value().end());
  return out;
}

TEST(DeltaHeap, ReportsAllocationIncreasesAndCurrentInUse) {
  HeapProfiler p;
  // After the stack and the object size come allocated objects and bytes, then those in use: 10 *
  // 64 = 640 and 4 * 64 = 256.
  std::vector<HeapRecord> records{{{0x1000}, 64, 10, 640, 4, 256}, {{0x2000}, 64, 1, 64, 0, 0}};
  // rate 1: no scaling, values as recorded.
  EXPECT_EQ(values(p.Profile(records, 1)), (std::vector<std::vector<int64_t>>{{10, 640, 4, 256}, {1, 64, 0, 0}}));
  // No allocations since: zero allocation values, in-use stays; an all-zero
  // stack is left out.
  EXPECT_EQ(values(p.Profile(records, 1)), (std::vector<std::vector<int64_t>>{{0, 0, 4, 256}}));
  records[0].allocObjects = 12;
  records[0].allocBytes = 768;
  // 12 - 10 = 2 objects and 768 - 640 = 128 bytes; the in-use values are current totals and are
  // not subtracted.
  EXPECT_EQ(values(p.Profile(records, 1)), (std::vector<std::vector<int64_t>>{{2, 128, 4, 256}}));

  pprof::ProfileBuilder scaled = p.Profile(records, 512 * 1024);
  const auto& proto = scaled.Proto();
  std::vector<std::string> types;
  for (const auto& t : proto.sample_type()) types.push_back(proto.string_table(t.type()));
  EXPECT_EQ(types, (std::vector<std::string>{"alloc_objects", "alloc_space", "inuse_objects", "inuse_space"}));
  EXPECT_EQ(proto.string_table(proto.period_type().type()), "space");
  EXPECT_EQ(proto.period(), 512 * 1024);
}

TEST(DeltaHeap, ScalesForTheSamplingRate) {
  // A 64-byte object is sampled with probability 1-exp(-64/524288).
  auto [count, bytes] = ScaleHeapSample(1, 64, 512 * 1024);
  // The inverse of that probability is about 8192.5, so one sampled object stands for that many.
  // The tolerance allows for rounding to whole numbers.
  EXPECT_NEAR(static_cast<double>(count), 8192.5, 1);
  EXPECT_NEAR(static_cast<double>(bytes), 8192.5 * 64, 64);
  // Nothing sampled must stay zero and not divide by zero, and rate 1 means that each allocation
  // was recorded.
  EXPECT_EQ(ScaleHeapSample(0, 0, 512 * 1024), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(ScaleHeapSample(3, 30, 1), (std::pair<int64_t, int64_t>{3, 30}));
}

TEST(DeltaContention, IncreasesInDescendingDelay) {
  ContentionProfiler p;
  std::vector<ContentionRecord> records{{{0x1}, {}, 1, 100}, {{0x2}, {}, 2, 900}, {{0x3}, {{"span_id", "x"}}, 1, 50}};
  EXPECT_EQ(values(p.Profile(records)), (std::vector<std::vector<int64_t>>{{2, 900}, {1, 100}, {1, 50}}));
  records[0].count = 5;
  records[0].delayNanos = 5000;
  // 5 - 1 = 4 contentions and 5000 - 100 = 4900 ns; the two unchanged stacks drop out.
  EXPECT_EQ(values(p.Profile(records)), (std::vector<std::vector<int64_t>>{{4, 4900}}));
  pprof::ProfileBuilder empty = p.Profile(records);
  const auto& proto = empty.Proto();
  // A profile without samples still names its types and period, so readers can open it.
  EXPECT_EQ(proto.sample_size(), 0);
  EXPECT_EQ(proto.string_table(proto.sample_type(1).type()), "delay");
  EXPECT_EQ(proto.string_table(proto.sample_type(1).unit()), "nanoseconds");
  EXPECT_EQ(proto.period(), 1);
}

}  // namespace
}  // namespace delta
