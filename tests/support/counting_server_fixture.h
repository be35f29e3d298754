// A test fixture whose tests each get a fresh counting server (server_).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/counting_server.h"

namespace support {

class CountingServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto s = CountingServer::Start(&why);
    ASSERT_TRUE(s) << why;
    server_.emplace(std::move(*s));
  }
  std::optional<CountingServer> server_;
};

}  // namespace support
