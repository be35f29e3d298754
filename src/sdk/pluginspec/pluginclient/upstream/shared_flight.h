// Identical requests in flight on several replicas at once share one
// transfer through the shared state. The first replica takes a short lock
// (its own random token under the request's digest) and, once it has its
// answer, leaves it under that token for the replicas that found the lock
// taken; they poll for it while the lock is held. A lock that expires
// without an answer (its holder is gone or too slow), an answer too large
// to share, a failed transfer and an unreachable shared state all send the
// waiting replicas to their own request.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "backend/httpclient/httpclient.h"
#include "base/context.h"
#include "base/result.h"
#include "sdk/pluginspec/pluginclient/upstream/shared_state.h"

namespace pluginclient::upstream {

class SharedFlight {
 public:
  enum class Role { Unshared, Leader, Follower };

  // Takes the lock of digest for lockTTL, or finds whose it is.
  static SharedFlight Begin(const SharedState& state, const std::string& digest, std::chrono::milliseconds lockTTL);

  Role role() const { return role_; }

  // Follower: the leader's answer; nullopt when this replica must send its
  // own request; an error when ctx ended first.
  std::optional<base::Result<httpclient::Response>> Await(const base::Context& ctx) const;

  // Leader: leaves the answer (or, with nullptr, the word that there is
  // none to share) and drops the lock.
  void Finish(const httpclient::Response* answer) const;

 private:
  SharedFlight(const SharedState* state, std::string digest, std::string token, Role role)
      : state_(state), digest_(std::move(digest)), token_(std::move(token)), role_(role) {}
  std::string lockKey() const;
  std::string answerKey() const;

  const SharedState* state_;
  std::string digest_, token_;
  Role role_;
};

}  // namespace pluginclient::upstream
