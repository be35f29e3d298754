// Fuzz target: a token endpoint's answer (status from the first byte, a
// form or JSON content type from the second, the rest as the body) is read
// as the client-credentials flow reads it. Any outcome but a crash, a hang
// or a sanitizer report is fine.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sdk/pluginspec/pluginclient/oauth2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const int kStatus[] = {200, 201, 400, 401, 500};
  static const char* kTypes[] = {"application/json", "application/x-www-form-urlencoded", "text/plain; charset=utf-8",
                                 ""};
  httpclient::Response r;
  r.StatusCode = kStatus[data[0] % 5];
  r.Status = std::to_string(r.StatusCode);
  r.Headers.Set("Content-Type", kTypes[data[1] % 4]);
  r.Body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  auto t = pluginclient::ParseTokenResponse(r, std::chrono::system_clock::now());
  if (t.ok()) (void)t->HeaderValue();
  return 0;
}
