// The memory budget of an answer, as the framing of a query uses it: blocks
// taken on the scope's thread count, a large block past the bound is
// refused, small ones stop the next loop check, and the call's end stops it.
#include "base/answer_budget.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// Keeps the compiler from leaving out a block that is never read.
void keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// Runs work in a scope and reports why it stopped (nil when it did not).
template <class F>
base::Error runInScope(const base::Context* ctx, base::AnswerLimits limits, F work, bool* unwound = nullptr) {
  base::AnswerScope scope(ctx, 0, limits);
  try {
    work();
  } catch (const base::AnswerStopped&) {
    if (unwound) *unwound = true;
  }
  return scope.Stopped();
}

TEST(AnswerBudgetTest, StopsAtTheBoundsAndTheCallsEnd) {
  struct Case {
    const char* name;
    base::AnswerLimits limits;
    bool cancel;
    std::function<void()> work;
    std::string error;  // empty: not stopped
  };
  auto smallBlocks = [](size_t n) {
    return [n] {
      std::vector<std::unique_ptr<std::string>> kept;
      for (size_t i = 0; i < n; i++) {
        base::CheckAnswer();
        kept.push_back(std::make_unique<std::string>(100, 'x'));
        keep(kept.back().get());
      }
    };
  };
  const std::vector<Case> cases = {
      {"within the budget", {8 * kMiB, 0}, false, smallBlocks(10000), ""},
      {"freed blocks do not count", {8 * kMiB, 0}, false,
       [] {
         for (int i = 0; i < 64; i++) keep(std::vector<char>(kMiB).data());
       },
       ""},
      {"one large block", {8 * kMiB, 0}, false, [] { keep(std::vector<char>(16 * kMiB).data()); },
       "answer needs more memory than the answer memory budget of 8388608 bytes (set with PLUMA_MAX_ANSWER_MEMORY)"},
      {"many small blocks", {kMiB, 0}, false, smallBlocks(100000),
       "answer needs more memory than the answer memory budget of 1048576 bytes (set with PLUMA_MAX_ANSWER_MEMORY)"},
      {"the process bound", {0, 4 * kMiB}, false, [] { keep(std::vector<char>(8 * kMiB).data()); },
       "answers being framed need more memory than the bound of 4194304 bytes (set with PLUMA_MAX_MEMORY)"},
      {"a cancelled call", {0, 0}, true, smallBlocks(1 << 20), "framing stopped: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    if (c.cancel) cancel();
    bool unwound = false;
    base::Error why = runInScope(&ctx, c.limits, c.work, &unwound);
    EXPECT_EQ(why ? why.Message() : "", c.error);
    EXPECT_EQ(unwound, !c.error.empty());
    if (why) {
      EXPECT_TRUE(base::Is(why, c.cancel ? base::ErrCanceled() : base::ErrAnswerMemoryExceeded()));
    }
  }
}

TEST(AnswerBudgetTest, NoRefusalWhereThrowingIsNotAllowed) {
  base::AnswerScope scope(nullptr, 0, base::AnswerLimits{kMiB, 0});
  {
    base::AnswerNoRefusal taken;
    keep(std::vector<char>(4 * kMiB).data());  // taken, and noticed
  }
  EXPECT_TRUE(base::Is(scope.Stopped(), base::ErrAnswerMemoryExceeded()));
  EXPECT_GE(scope.Peak(), 4 * kMiB);
}

}  // namespace
