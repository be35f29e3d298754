#include "backend/grpcplugin/call_context.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace grpcplugin {

namespace {
const base::ContextKey<Metadata> kMetadataKey{"grpc.incomingMetadata"};

// The calls being handled, so that stopping the server can cancel them all
// at once: their contexts' cancellation hooks wake outbound transfers.
struct liveCalls {
  std::mutex mu;
  bool stopping = false;
  std::unordered_map<const CallContext*, std::function<void()>> cancels;
};

liveCalls& registry() {
  static auto* calls = new liveCalls;  // used by calls until the very end
  return *calls;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}
}  // namespace

// Guards the raw call pointer: it is only touched while the call runs.
struct CallContext::Link {
  std::mutex mu;
  grpc::ServerContext* call;
};

CallContext::CallContext(grpc::ServerContext* call) : link_(std::make_shared<Link>()) {
  link_->call = call;
  Metadata md;
  for (const auto& [k, v] : call->client_metadata())
    md.emplace(lower(std::string_view(k.data(), k.size())), std::string(v.data(), v.size()));
  base::Context ctx = WithIncomingMetadata(base::Context::Background(), std::move(md));
  auto link = link_;
  auto [cancellable, cancel] = ctx.WithCancelProbe([link] {
    std::lock_guard<std::mutex> lock(link->mu);
    return link->call == nullptr || link->call->IsCancelled();
  });
  ctx_ = cancellable;
  cancel_ = cancel;
  auto deadline = call->deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    auto remaining = std::chrono::duration_cast<base::Context::Clock::duration>(deadline - std::chrono::system_clock::now());
    auto [withDeadline, cancelDeadline] = ctx_.WithTimeout(remaining);
    (void)cancelDeadline;  // cancelled together with the parent
    ctx_ = withDeadline;
  }
  auto& calls = registry();
  std::unique_lock<std::mutex> lock(calls.mu);
  if (!calls.stopping) {
    calls.cancels.emplace(this, cancel_);
    return;
  }
  lock.unlock();
  cancel_();  // a call that arrives while the server stops starts cancelled
}

CallContext::~CallContext() {
  {
    auto& calls = registry();
    std::lock_guard<std::mutex> lock(calls.mu);
    calls.cancels.erase(this);
  }
  {
    std::lock_guard<std::mutex> lock(link_->mu);
    link_->call = nullptr;
  }
  cancel_();
}

void CancelAllCalls() {
  std::vector<std::function<void()>> cancels;
  {
    auto& calls = registry();
    std::lock_guard<std::mutex> lock(calls.mu);
    calls.stopping = true;
    for (const auto& [call, cancel] : calls.cancels) cancels.push_back(cancel);
  }
  for (const auto& cancel : cancels) cancel();
}

const Metadata* IncomingMetadata(const base::Context& ctx) { return ctx.Value(kMetadataKey); }

base::Context WithIncomingMetadata(const base::Context& ctx, Metadata md) {
  return ctx.WithValue(kMetadataKey, std::move(md));
}

std::vector<std::string> MetadataValues(const base::Context& ctx, std::string_view key) {
  std::vector<std::string> out;
  const Metadata* md = IncomingMetadata(ctx);
  if (!md) return out;
  auto range = md->equal_range(lower(key));
  for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  return out;
}

}  // namespace grpcplugin
