// The two caching strategies and the wrapper that picks one per call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "backend/instancemgmt/instance.h"

namespace instancemgmt {

inline constexpr std::chrono::seconds kDefaultDisposeTTL{5};
inline constexpr std::chrono::hours kDefaultInstanceTTL{1};
inline constexpr std::chrono::hours kDefaultSweepInterval{2};
inline constexpr const char* kTTLInstanceManagerToggle = "ttlPluginInstanceManager";

// Standard strategy: instances live until replaced; a replaced instance is
// disposed disposeTTL later so that calls still using it can finish.
InstanceManagerPtr New(std::shared_ptr<InstanceProvider> provider,
                       std::chrono::milliseconds disposeTTL = kDefaultDisposeTTL);

// Expiring strategy: an instance unused for ttl is removed by the sweep
// that runs every sweepInterval. now is the clock (tests may replace it).
using ClockFunc = std::function<std::chrono::steady_clock::time_point()>;
InstanceManagerPtr NewTTLInstanceManager(std::shared_ptr<InstanceProvider> provider,
                                         std::chrono::milliseconds ttl = kDefaultInstanceTTL,
                                         std::chrono::milliseconds sweepInterval = kDefaultSweepInterval,
                                         ClockFunc now = nullptr);

// Picks the expiring manager when the call's host configuration enables
// "ttlPluginInstanceManager", else the standard one. Throws
// std::invalid_argument("provider cannot be nil") without a provider.
InstanceManagerPtr NewInstanceManagerWrapper(std::shared_ptr<InstanceProvider> provider);
InstanceManagerPtr NewInstanceManagerWrapper(std::shared_ptr<InstanceProvider> provider, InstanceManagerPtr standard,
                                             InstanceManagerPtr ttl);

}  // namespace instancemgmt
