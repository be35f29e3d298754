// A test whose peer is missing (a local server, a command-line tool, the
// JSONata suite) is skipped on a developer machine. With
// PLUMA_REQUIRE_PEERS=1, as CI sets it, the same test fails instead: a peer
// that stopped installing cannot silently take its tests with it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace support {

inline bool PeersRequired() {
  const char* v = std::getenv("PLUMA_REQUIRE_PEERS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace support

// Used like GTEST_SKIP(), in a test body or SetUp():
//   if (!server) PLUMA_SKIP_WITHOUT_PEER() << why;
#define PLUMA_SKIP_WITHOUT_PEER()                                                                   \
  return ::testing::internal::AssertHelper(::support::PeersRequired()                               \
                                               ? ::testing::TestPartResult::kFatalFailure           \
                                               : ::testing::TestPartResult::kSkip,                  \
                                           __FILE__, __LINE__, "test peer missing") =               \
             ::testing::Message()
