/*
 * Starts the plugin executable through the shared launcher, checks its handshake and opens the
 * gRPC channel, while standard error is boiled down to counters and a short excerpt. Start has to
 * succeed before the channel can be used. The later calls work on the process object Start
 * creates, and before that they fall back to harmless values such as -1 or an empty sample. The
 * launcher's line callback fills the summary and Stderr copies it, both under mu_.
 */
#include "hosted_plugin.h"

namespace e2ebench {

namespace {

bool isSanitizerLine(const std::string& line) {
  for (const char* marker : {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:",
                             "ThreadSanitizer", "MemorySanitizer"})
    if (line.find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace

HostedPlugin::HostedPlugin(std::string executable, std::map<std::string, std::string> env)
    : executable_(std::move(executable)), env_(std::move(env)) {}

HostedPlugin::~HostedPlugin() = default;

bool HostedPlugin::Start(std::string* why, std::chrono::milliseconds timeout) {
  plumahost::LaunchOptions options;
  options.env = env_;
  options.keepStderr = false;
  options.onStderrLine = [this](const std::string& line) { scanLine(line); };
  try {
    process_ = std::make_unique<plumahost::PluginProcess>(executable_, std::move(options));
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
  auto hs = process_->ReadHandshake(timeout);
  if (!hs) {
    *why = process_->Alive() ? "no handshake line in time" : "plugin exited before its handshake";
    return false;
  }
  if (hs->fields.size() < 5 || hs->protocol != "grpc") {
    *why = "unexpected handshake line: " + hs->line;
    return false;
  }
  channel_ = process_->Connect(*hs, nullptr, 512 << 20);  // the memory driver's large answers
  if (!channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    *why = "cannot connect to " + hs->address;
    return false;
  }
  return true;
}

void HostedPlugin::scanLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  stderr_.lines++;
  // The added one is the line's newline: 10 characters count as 11 bytes.
  stderr_.bytes += line.size() + 1;
  // Tested before the return for JSON lines, so a panic logged as JSON is counted too.
  if (line.find("panic triggered") != std::string::npos) stderr_.panicLines++;
  if (!line.empty() && line[0] == '{') return;
  stderr_.nonJsonLines++;
  if (isSanitizerLine(line)) stderr_.sanitizerLines++;
  // At most 40 excerpts of 300 bytes are kept, which bounds memory however much is written.
  if (stderr_.firstNonJson.size() < 40) stderr_.firstNonJson.push_back(line.substr(0, 300));
}

bool HostedPlugin::Alive(int* status) { return process_ && process_->Alive(status); }

void HostedPlugin::Signal(int sig) {
  if (process_) process_->Signal(sig);
}

ProcSample HostedPlugin::Sample() const { return process_ ? support::SampleProcess(process_->pid()) : ProcSample{}; }

StderrSummary HostedPlugin::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stderr_;
}

int HostedPlugin::Shutdown(std::chrono::milliseconds timeout) {
  return process_ ? process_->Shutdown(channel_, timeout) : -1;
}

}  // namespace e2ebench
