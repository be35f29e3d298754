// Fuzz target: a failed answer's body and the error selector that reads it
// (the input's first line is the selector, the rest the body; the second
// byte picks the error format), through the extraction the query path
// uses; the same body as a successful answer read by that selector as a
// body error selector, and its message in the usual places. Any outcome
// but a crash, a hang or a sanitizer report is fine.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/log/logger.h"
#include "sdk/pluginspec/pluginclient/errorhandler/errorhandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {  // the extraction logs its failures
    backend::log::SetSinkForTesting(open("/dev/null", O_WRONLY | O_CLOEXEC));
    return true;
  }();
  (void)quiet;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  pluginspec::ErrorHandler handler;
  handler.errorSelector = std::string(in.substr(0, nl));
  handler.errorFormat = size > 1 && data[1] % 4 == 0 ? "text" : "json";
  httpclient::Response r;
  r.StatusCode = 400;
  r.Status = "400 Bad Request";
  r.Body = nl == std::string_view::npos ? std::string() : std::string(in.substr(nl + 1));
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::milliseconds(500));
  (void)pluginclient::errorhandler::ExtractErrorFromHttpResponse(ctx, &r, &handler);
  (void)pluginclient::errorhandler::ExtractBodyError(ctx, r.Body, handler.errorSelector);
  (void)pluginclient::errorhandler::CommonErrorMessage(r.Body);
  cancel();
  return 0;
}
