/*
 * Gathers the plugin's outgoing requests from its JSON log lines. The reader thread feeds lines
 * in, while the calling thread resets the log, makes its call and waits for the end mark of that
 * endpoint; a mutex and a condition variable join the two.
 */
#include "sent_requests.h"

#include <cstdlib>

#include "base/strings.h"
#include "json/parse.h"

namespace plumahost {

void SentRequestLog::OnLogLine(const std::string& line) {
  // Most lines are neither; skip them before parsing.
  const bool sending = line.find("\"sending HTTP request\"") != std::string::npos;
  const bool completed = line.find("\"Plugin Request Completed\"") != std::string::npos;
  if (!sending && !completed) return;
  auto doc = json::Parse(line);
  if (!doc.ok() || !doc->isObject()) return;
  auto text = [&](std::string_view key) {
    const json::Value* v = doc->find(key);
    return v && v->isString() ? std::optional<std::string>(v->asString()) : std::nullopt;
  };
  // The searches above match anywhere in the line, so the message field itself decides; a phrase
  // quoted in another field is not counted.
  std::optional<std::string> message = text("@message");
  std::lock_guard<std::mutex> lock(mu_);
  if (message == "sending HTTP request") {
    // Dropping half at once avoids shifting the vector on every insert: at 1000 entries the oldest
    // 500 go, and the new one makes 501.
    if (requests_.size() >= kKept) requests_.erase(requests_.begin(), requests_.begin() + kKept / 2);
    requests_.push_back({text("method").value_or(""), text("url").value_or(""), text("body")});
  } else if (message == "Plugin Request Completed") {
    completed_.insert(text("endpoint").value_or(""));
    changed_.notify_all();
  }
}

void SentRequestLog::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
  completed_.clear();
}

std::vector<SentRequest> SentRequestLog::AfterCall(const std::string& endpoint, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is tested before waiting, so an end mark read earlier is not missed.
  changed_.wait_for(lock, timeout, [&] { return completed_.count(endpoint) > 0; });
  return requests_;
}

bool PluginLogsRequests(const HostOptions& options) {
  if (!options.address.empty()) return false;
  const char* level = std::getenv("PLUMA_LOG_LEVEL");
  auto it = options.pluginEnv.find("PLUMA_LOG_LEVEL");
  // pluginEnv wins over this process's environment, as it does in the child. "INFO" is lowered to
  // "info" and gives false; an unset or unrecognised level gives true.
  std::string value = it != options.pluginEnv.end() ? it->second : level ? level : "";
  value = base::ToLowerASCII(value);
  return value != "info" && value != "warn" && value != "warning" && value != "error";
}

}  // namespace plumahost
