// Panic recovery: the log line and status of a recovered call, and the
// call stack it reports.
#include "backend/grpcplugin/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>

#include "backend/log/logger.h"

namespace grpcplugin {

namespace {

// Turns "plugin(_Z3foov+0x12) [0x4f]" into "plugin(foo()+0x12) [0x4f]": the parenthesis is at 6
// and the plus at 14, so the 7 characters between are demangled. A frame that doesn't fit, or a
// plain C name, comes back unchanged.
std::string demangledFrame(const char* symbol) {
  // Frames look like "binary(mangled+0x12) [0xaddr]".
  std::string s(symbol);
  auto open = s.find('(');
  // Searching from the parenthesis skips a plus sign in the binary's own path.
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  char* d = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !d) return s;
  std::string out = s.substr(0, open + 1) + d + s.substr(plus);
  free(d);
  return out;
}

}  // namespace

std::string CurrentStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    // backtrace_symbols returns null when it cannot allocate; the frames then show as "?".
    out += symbols ? demangledFrame(symbols[i]) : "?";
    out += '\n';
  }
  // One block holds the array and its strings, so a single free releases both.
  free(symbols);
  return out;
}

// RecoverPanic calls this from its catch blocks, after unwinding, so the logged stack is that of
// the catching call. The stack goes to the log alone; the caller receives just the text.
grpc::Status handlePanic(std::string_view what) {
  backend::log::DefaultLogger()->Error("panic triggered", {"error", std::string(what), "stack", CurrentStack()});
  return grpc::Status(grpc::StatusCode::UNKNOWN, "panic triggered: " + std::string(what));
}

}  // namespace grpcplugin
