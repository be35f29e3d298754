/*
 * Checks that a lenient view of a JSON object finds members whatever their letter case and uses a
 * fallback for the wrong kind.
 */
#include "json/lenient.h"

#include <gtest/gtest.h>

#include "json/parse.h"

namespace {

TEST(LenientTest, CaseInsensitiveAndKindChecked) {
  auto v = json::Parse(R"({"ServiceId":"a","ENABLED":true,"n":2,"sub":{"X":1},"Name":"exact","name":"lower"})");
  ASSERT_TRUE(v.ok());
  json::Lenient l(*v);
  EXPECT_EQ(l.getString("serviceId"), "a");
  EXPECT_TRUE(l.getBool("enabled"));
  EXPECT_EQ(l.getNumber("N"), 2);
  EXPECT_EQ(l.getString("n", "fb"), "fb");  // wrong kind
  EXPECT_FALSE(l.optNumber("missing"));
  EXPECT_EQ(l.sub("SUB").getNumber("x"), 1);
  EXPECT_EQ(l.getString("name"), "lower");  // exact match wins
  // A missing member still yields an object.
  EXPECT_TRUE(l.getObject("nothing").isObject());
}

}  // namespace
