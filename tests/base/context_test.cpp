#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

// Levels and cancellation hooks come and go by the thousand on one long-lived
// parent (a call's context): those dropped leave it, those alive are
// cancelled with it, grandchildren included, also while others are dropped
// on other threads; a level made under a cancelled parent starts cancelled.
TEST(Context, ChildrenAndHooksThatComeAndGo) {
  auto [parent, cancel] = base::Context::Background().WithCancel();
  for (int i = 0; i < 1000; i++) {
    auto [child, cancelChild] = parent.WithCancel();
    child.OnCancel([] { FAIL() << "a dropped hook fired"; });  // dropped at once
    if (i % 2) cancelChild();
  }
  std::atomic<int> fired{0};
  std::vector<base::Context> kept;
  std::vector<std::shared_ptr<void>> hooks;
  for (int i = 0; i < 100; i++) {
    auto [child, cancelChild] = parent.WithCancel();
    auto [grandchild, cancelGrandchild] = child.WithDeadline(base::Context::Clock::now() + std::chrono::hours(1));
    hooks.push_back(grandchild.OnCancel([&] { fired++; }));
    kept.push_back(grandchild);
  }
  std::atomic<bool> stop{false};
  std::thread churn([&, p = parent] {
    while (!stop) {
      auto [c, cc] = p.WithCancel();
      auto h = c.OnCancel([] {});
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cancel();
  stop = true;
  churn.join();
  EXPECT_EQ(fired.load(), 100);
  for (const auto& c : kept) EXPECT_TRUE(base::Is(c.Err(), base::ErrCanceled()));
  auto [late, cancelLate] = parent.WithCancel();
  EXPECT_TRUE(late.Done());
  int lateFired = 0;
  auto lateHook = late.OnCancel([&] { lateFired++; });
  EXPECT_EQ(lateFired, 1);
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
