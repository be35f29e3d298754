#include "backend/grpcplugin/call_context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/strings.h"

namespace grpcplugin {

namespace {
const base::ContextKey<Metadata> kMetadataKey{"grpc.incomingMetadata"};

// How often the host's cancellation of a running call is looked for. A sync
// gRPC server only learns of it by polling the call's completion queue (a
// system call), so one watcher polls the running calls and cancels their
// contexts; every check in the call is then a plain read. A call is polled
// every tick while young and less often as it ages (a tenth of its age, at
// most kCancelPollMax), so a thousand slow calls cost the watcher little
// while a cancellation still shows within a tenth of the call's time.
constexpr auto kCancelPollTick = std::chrono::milliseconds(10);
constexpr auto kCancelPollMax = std::chrono::milliseconds(100);

using pollClock = std::chrono::steady_clock;

// Guards the raw call pointer: it is only touched while the call runs.
struct callLink {
  std::mutex mu;
  grpc::ServerContext* call;
  std::function<void()> cancel;
  pollClock::time_point started = pollClock::now();
  pollClock::time_point nextPoll = started;  // touched by the watcher only
  size_t index = 0;                            // in liveCalls::links, under its lock
};

// The calls being handled: the watcher polls them, and stopping the server
// cancels them all at once (their contexts' cancellation hooks wake
// outbound transfers).
struct liveCalls {
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  bool watching = false;
  // Unordered: a call that ends takes the last one's place.
  std::vector<std::shared_ptr<callLink>> links;
};

liveCalls& registry() {
  static auto* calls = new liveCalls;  // used by calls until the very end
  return *calls;
}

// Runs for the life of the process (started by the first call): sleeps while
// no call runs, else polls every running call once per interval.
void watchCancellations() {
  auto& calls = registry();
  std::vector<std::shared_ptr<callLink>> polled;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(calls.mu);
      calls.wake.wait(lock, [&] { return !calls.links.empty(); });
      polled.clear();
      polled.assign(calls.links.begin(), calls.links.end());
    }
    const auto now = pollClock::now();
    for (const auto& link : polled) {
      if (now < link->nextPoll) continue;
      link->nextPoll = now + std::clamp<pollClock::duration>((now - link->started) / 10, kCancelPollTick,
                                                             kCancelPollMax);
      bool cancelled;
      {
        std::lock_guard<std::mutex> lock(link->mu);
        cancelled = link->call != nullptr && link->call->IsCancelled();
        if (cancelled) link->call = nullptr;  // learnt once; never polled again
      }
      if (cancelled) link->cancel();
    }
    polled.clear();
    std::this_thread::sleep_for(kCancelPollTick);
  }
}

}  // namespace

struct CallContext::Link : callLink {};

CallContext::CallContext(grpc::ServerContext* call) : link_(std::make_shared<Link>()) {
  link_->call = call;
  Metadata md;
  for (const auto& [k, v] : call->client_metadata())
    md.emplace(base::ToLowerASCII(std::string_view(k.data(), k.size())), std::string(v.data(), v.size()));
  base::Context ctx = WithIncomingMetadata(base::Context::Background(), std::move(md));
  // One level of cancellation carries both the call's cancellation and its
  // deadline.
  auto deadline = call->deadline();
  auto [cancellable, cancel] =
      deadline != std::chrono::system_clock::time_point::max()
          ? ctx.WithTimeout(std::chrono::duration_cast<base::Context::Clock::duration>(
                deadline - std::chrono::system_clock::now()))
          : ctx.WithCancel();
  ctx_ = std::move(cancellable);
  link_->cancel = std::move(cancel);
  auto& calls = registry();
  std::unique_lock<std::mutex> lock(calls.mu);
  if (!calls.stopping) {
    if (!calls.watching) {
      calls.watching = true;
      std::thread(watchCancellations).detach();
    }
    link_->index = calls.links.size();
    calls.links.push_back(link_);
    if (calls.links.size() == 1) calls.wake.notify_one();
    return;
  }
  lock.unlock();
  link_->cancel();  // a call that arrives while the server stops starts cancelled
}

CallContext::~CallContext() {
  {
    auto& calls = registry();
    std::lock_guard<std::mutex> lock(calls.mu);
    size_t i = link_->index;
    if (i < calls.links.size() && calls.links[i] == link_) {
      calls.links[i] = std::move(calls.links.back());
      calls.links[i]->index = i;
      calls.links.pop_back();
    }
  }
  {
    std::lock_guard<std::mutex> lock(link_->mu);
    link_->call = nullptr;
  }
  link_->cancel();
}

void CancelAllCalls() {
  std::vector<std::function<void()>> cancels;
  {
    auto& calls = registry();
    std::lock_guard<std::mutex> lock(calls.mu);
    calls.stopping = true;
    for (const auto& link : calls.links) cancels.push_back(link->cancel);
  }
  for (const auto& cancel : cancels) cancel();
}

const Metadata* IncomingMetadata(const base::Context& ctx) { return ctx.Value(kMetadataKey); }

base::Context WithIncomingMetadata(const base::Context& ctx, Metadata md) {
  return ctx.WithValue(kMetadataKey, std::move(md));
}

}  // namespace grpcplugin
