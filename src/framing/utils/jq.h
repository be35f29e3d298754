// jq filters over generic JSON values, through libjq.
//
// A JqProgram owns its interpreter state: use one per call or per thread,
// never from two threads at once (libjq keeps per-state mutable data).
// The program runs without access to the process environment ("env" and
// "$ENV" are empty objects) and cannot import modules or write to the
// standard error, so a filter coming from a query cannot leak the plugin's
// secrets or break the log stream.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "json/value.h"

namespace utils {

class JqProgram {
 public:
  // Compiles filter; the error holds the compiler's messages.
  static base::Result<std::shared_ptr<JqProgram>> Compile(std::string_view filter);
  ~JqProgram();
  JqProgram(const JqProgram&) = delete;
  JqProgram& operator=(const JqProgram&) = delete;

  // Runs the filter over input and collects every output in order. A halt
  // without an error message ends the outputs normally; any other error
  // output is returned as the error (its message text). With ctx, the run
  // stops soon after that call is cancelled or passes its deadline.
  base::Result<std::vector<json::Value>> Run(const json::Value& input, const base::Context* ctx = nullptr);

  // Upper bound on collected outputs, so that an endless generator fails
  // instead of exhausting memory.
  static constexpr size_t kMaxOutputs = 10'000'000;

  struct State;  // interpreter state (defined in jq.cpp)

 private:
  explicit JqProgram(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace utils
