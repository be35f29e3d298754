// Fuzz target: what the shared upstream state reads from outside. The input
// is decoded as an answer stored in Redis (by any replica, or by anything
// else that writes there) and read as a PLUMA_REDIS_URL. Any outcome but a
// crash, a hang or a sanitizer report is fine; a decoded answer encodes to
// bytes that decode to it again (header names come back in their canonical
// form, so the first bytes may differ).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdk/pluginspec/pluginclient/upstream/answer_codec.h"
#include "sdk/pluginspec/pluginclient/upstream/shared_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pluginclient::upstream;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto a = DecodeAnswer(in)) {
    const std::string bytes = EncodeAnswer(a->response, a->storedAtMs);
    auto again = DecodeAnswer(bytes);
    if (!again || EncodeAnswer(again->response, again->storedAtMs) != bytes) std::abort();
  }
  if (auto url = ParseRedisURL(in); url.ok()) (void)RedactRedisURL(*url);
  return 0;
}
