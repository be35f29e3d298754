#include <gtest/gtest.h>

#include "json/parse.h"
#include "jsonata/jsonata.h"

namespace {
TEST(Jsonata, Placeholder) { SUCCEED(); }
}  // namespace
