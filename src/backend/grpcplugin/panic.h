// Panic recovery for gRPC calls: an exception that escapes a handler is
// logged as "panic triggered" and fails only that call with code 2.
#pragma once

#include <grpcpp/grpcpp.h>

#include <exception>
#include <string>
#include <string_view>

namespace grpcplugin {

// Logs "panic triggered" (error, stack) and returns code 2
// "panic triggered: <what>".
grpc::Status handlePanic(std::string_view what);

// The text of the current call stack, one frame per line.
std::string CurrentStack();

template <class F>
grpc::Status RecoverPanic(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return handlePanic(e.what());
  } catch (...) {
    return handlePanic("unknown exception");
  }
}

}  // namespace grpcplugin
