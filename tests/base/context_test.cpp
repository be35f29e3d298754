#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

const base::ContextKey<std::string> kUserKey{"user"};
const base::ContextKey<int> kOtherKey{"other"};

TEST(Context, ValuesAreScopedToChildren) {
  auto root = base::Context::Background();
  auto a = root.WithValue(kUserKey, std::string("ann"));
  auto b = a.WithValue(kUserKey, std::string("bob"));
  EXPECT_EQ(root.Value(kUserKey), nullptr);
  EXPECT_EQ(*a.Value(kUserKey), "ann");
  EXPECT_EQ(*b.Value(kUserKey), "bob");
  EXPECT_EQ(b.Value(kOtherKey), nullptr);
}

TEST(Context, CancellationReachesChildrenAndCallbacks) {
  auto [parent, cancel] = base::Context::Background().WithCancel();
  auto [child, cancelChild] = parent.WithValue(kOtherKey, 1).WithCancel();
  std::atomic<int> fired{0};
  auto handle = child.OnCancel([&] { fired++; });
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(base::Is(child.Err(), base::ErrCanceled()));
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(*child.Value(kOtherKey), 1);
  EXPECT_FALSE(child.WithoutCancel().Done());
  cancelChild();
}

TEST(Context, DeadlineAndWait) {
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::milliseconds(20));
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(base::Is(ctx.Err(), base::ErrDeadlineExceeded()));
  auto [c2, cancel2] = base::Context::Background().WithCancel();
  std::thread t([c = cancel2] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); c(); });
  EXPECT_TRUE(c2.WaitFor(std::chrono::seconds(5)));
  t.join();
  cancel();
}

}  // namespace
