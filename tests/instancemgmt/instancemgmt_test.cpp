// Instance caching: one instance per key under concurrency, rebuilds on
// settings time and host configuration, tenant separation, expiry.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend/datasource/instance_provider.h"
#include "backend/instancemgmt/instance_manager.h"
#include "internal/tenant/tenant.h"
#include "metrics/plugin_metrics.h"

using namespace instancemgmt;

namespace {

// Carries no data, since the tests tell instances apart by pointer.
struct counted final : Instance {};

// The creation callback captures this and increments created. Members are destroyed in reverse
// order, so the manager goes before the counter its callback uses.
struct Fixture {
  std::atomic<int> created{0};
  InstanceManagerPtr im = datasource::NewInstanceManager(
      [this](const base::Context&, const backend::DataSourceInstanceSettings&) -> base::Result<InstancePtr> {
        ++created;
        // The pause holds the first creation open long enough for other callers to arrive, so a
        // manager without proper locking would create more than one instance.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return InstancePtr(std::make_shared<counted>());
      });
};

// Builds a context from the three inputs that the rebuild rules look at: id, update time and host
// configuration. Each call allocates new settings, so a cache hit has to come from equal contents
// and not from a shared pointer.
backend::PluginContext pc(int64_t id, int64_t updatedMS, config::ConfigMap cfg = {}) {
  backend::PluginContext p;
  auto ds = std::make_shared<backend::DataSourceInstanceSettings>();
  ds->ID = id;
  ds->Updated = backend::TimeFromEpochMS(updatedMS);
  p.DataSourceInstanceSettings = ds;
  p.VantoraConfig = std::make_shared<config::VantoraCfg>(std::move(cfg));
  return p;
}

}  // namespace

TEST(InstanceManager, ConcurrentFirstCallsCreateOnce) {
  Fixture f;
  // The metric is shared by the whole process and other tests raise it too, so the change is
  // compared and not the value.
  double before = metrics::PluginsDataSourceInstancesTotal().Value();
  std::vector<std::thread> threads;
  // Sized before the threads start. Each thread writes its own slot, which needs no lock, and the
  // slots are read after the joins.
  std::vector<InstancePtr> got(16);
  auto p = pc(1, 1000);
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] { got[i] = f.im->Get(base::Context::Background(), p).value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.created.load(), 1);
  EXPECT_EQ(metrics::PluginsDataSourceInstancesTotal().Value() - before, 1);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST(InstanceManager, RebuildRules) {
  Fixture f;
  auto ctx = base::Context::Background();
  auto first = f.im->Get(ctx, pc(1, 1000, {{"a", "1"}})).value();
  EXPECT_EQ(f.im->Get(ctx, pc(1, 1000, {{"a", "1"}})).value(), first);  // same instant
  auto newer = f.im->Get(ctx, pc(1, 2000, {{"a", "1"}})).value();
  EXPECT_NE(newer, first);
  // The update time is the same as before and the configuration alone differs, which is enough for
  // a rebuild. That makes three creations: first, newer and changed.
  auto changed = f.im->Get(ctx, pc(1, 2000, {{"a", "2"}})).value();
  EXPECT_NE(changed, newer);
  EXPECT_EQ(f.created.load(), 3);
  // Settings and configuration equal those of changed, so the tenant is the one reason for a
  // separate instance.
  auto other = f.im->Get(tenant::WithTenantID(ctx, "t2"), pc(1, 2000, {{"a", "2"}})).value();
  EXPECT_NE(other, changed);
  EXPECT_EQ(f.im->Get(ctx, backend::PluginContext()).error().Message(), "data source instance settings cannot be nil");
  EXPECT_EQ(f.im->Do(ctx, pc(1, 2000), nullptr).Message(), "fn cannot be nil");
}

TEST(InstanceManager, KeyFormat) {
  // Building a key creates no instance, so the provider can do without a creation callback here.
  // Id and tenant are each followed by a #.
  datasource::instanceProvider p(nullptr);
  auto ctx = tenant::WithTenantID(base::Context::Background(), "ten");
  EXPECT_EQ(p.GetKey(ctx, pc(42, 0)).value(), "42#ten#");
}

TEST(InstanceManager, ExpiringStrategyRecreatesAfterTTL) {
  std::atomic<int> created{0};
  auto provider = std::make_shared<datasource::instanceProvider>(
      [&](const base::Context&, const backend::DataSourceInstanceSettings&) -> base::Result<InstancePtr> {
        ++created;
        return InstancePtr(std::make_shared<counted>());
      });
  // A hand-driven clock lets hours pass without waiting. It is atomic because a manager may read
  // it from a sweeping thread, and it is declared before the managers so that it outlives them.
  std::atomic<int64_t> nowMs{0};
  auto clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs.load())); };
  // Entries expire after one hour without use. The sweep is two hours away in real time, so the
  // lookup itself has to notice the expiry.
  auto ttl = NewTTLInstanceManager(provider, std::chrono::hours(1), std::chrono::hours(2), clock);
  auto im = NewInstanceManagerWrapper(provider, New(provider), ttl);
  // This toggle makes the wrapper pick the expiring manager over the standard one, which would
  // return the same instance throughout.
  auto p = pc(1, 0, {{"VT_INSTANCE_FEATURE_TOGGLES_ENABLE", "ttlPluginInstanceManager"}});
  auto ctx = base::Context::Background();
  auto a = im->Get(ctx, p).value();
  // Each use moves the expiry to an hour later: used at 30 minutes it lasts until 90, used at 80
  // until 140. The call at 141 minutes therefore creates the second instance. Without the restart,
  // 80 minutes would already be too late.
  nowMs = 30 * 60 * 1000;
  EXPECT_EQ(im->Get(ctx, p).value(), a);  // use restarts the expiry
  nowMs = 80 * 60 * 1000;
  EXPECT_EQ(im->Get(ctx, p).value(), a);
  nowMs = 141 * 60 * 1000 + 1;
  EXPECT_NE(im->Get(ctx, p).value(), a);
  EXPECT_EQ(created.load(), 2);
}

namespace {

// Counts disposals in a counter owned by the test, held by reference, so the counter must outlive
// the instances.
struct disposable final : Instance, InstanceDisposer {
  explicit disposable(std::atomic<int>& d) : disposed(d) {}
  void Dispose() override { ++disposed; }
  std::atomic<int>& disposed;
};

}  // namespace

// Follows the gauge of active instances through replacement on lookup, replacement on changed
// settings and removal by the sweep. The disposal count is checked beside it, so a gauge that is
// right by accident does not pass.
TEST(InstanceManager, ExpiringStrategyKeepsTheGaugeExact) {
  std::atomic<int> created{0}, disposed{0};
  auto provider = std::make_shared<datasource::instanceProvider>(
      [&](const base::Context&, const backend::DataSourceInstanceSettings&) -> base::Result<InstancePtr> {
        ++created;
        return InstancePtr(std::make_shared<disposable>(disposed));
      });
  std::atomic<int64_t> nowMs{0};
  auto clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs.load())); };
  auto ctx = base::Context::Background();
  auto& gauge = metrics::PluginsActiveInstances();
  double before = gauge.Value();
  {
    // Expired entries used again before any sweep: each is replaced and the
    // one it replaces disposed, so one live instance counts as one.
    auto im = NewTTLInstanceManager(provider, std::chrono::hours(1), std::chrono::hours(2), clock);
    auto first = im->Get(ctx, pc(1, 0)).value();
    EXPECT_EQ(gauge.Value() - before, 1);
    for (int i = 1; i <= 6; i++) {
      // Each round is 61 minutes after the last use, just past the hour. The replacement adds one
      // to the gauge and the disposal takes one away, so the difference stays 1.
      nowMs = i * 61 * 60 * 1000;
      EXPECT_NE(im->Get(ctx, pc(1, 0)).value(), first);
      EXPECT_EQ(gauge.Value() - before, 1) << "after expiry " << i;
      EXPECT_EQ(disposed.load(), i);
    }
    // A settings change replaces through the deletion path.
    im->Get(ctx, pc(1, 5)).value();
    EXPECT_EQ(gauge.Value() - before, 1);
    EXPECT_EQ(disposed.load(), 7);
    EXPECT_EQ(created.load(), 8);
  }
  {
    // The sweep removes what expired and leaves what is in use.
    auto im = NewTTLInstanceManager(provider, std::chrono::hours(1), std::chrono::milliseconds(5), clock);
    im->Get(ctx, pc(2, 0)).value();
    im->Get(ctx, pc(3, 0)).value();
    // One instance is still counted from the first manager, plus the two created here.
    EXPECT_EQ(gauge.Value() - before, 3);
    nowMs = nowMs + 59 * 60 * 1000;
    im->Get(ctx, pc(3, 0)).value();  // restarts 3's expiry
    // Entry 2 has now been idle for 59 + 2 = 61 minutes and entry 3 for 2, so the sweep may take
    // the first and must leave the second.
    nowMs = nowMs + 2 * 60 * 1000;
    // The sweep runs in its own time, so the test polls for up to 1000 waits of 10 milliseconds
    // and goes on as soon as the gauge is right.
    for (int i = 0; i < 1000 && gauge.Value() - before != 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(gauge.Value() - before, 2);
    EXPECT_EQ(disposed.load(), 8);
    nowMs = nowMs + 61 * 60 * 1000;
    for (int i = 0; i < 1000 && gauge.Value() - before != 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(gauge.Value() - before, 1);  // only the first manager's live instance is left
    EXPECT_EQ(disposed.load(), 9);
  }
}
