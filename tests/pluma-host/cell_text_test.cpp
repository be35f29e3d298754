// How pluma-host writes numbers, times and type names for people.
#include "cell_text.h"
#include "type_names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using namespace plumahost;

// The readable form rounds, and the exact form keeps the digits needed to tell the double apart.
// 12345678901234 keeps its first ten digits and is filled with zeros, not written with an
// exponent.
TEST(CellText, NumbersToTenSignificantDigits) {
  struct Case {
    double v;
    const char* readable;
    const char* exact;
  } cases[] = {
      {23.580999999999996, "23.581", "23.580999999999996"},
      {0.1 + 0.2, "0.3", "0.30000000000000004"},
      {-1234.5, "-1234.5", "-1234.5"},
      {12345678901234.0, "12345678900000", "12345678901234"},
      {2.5e-7, "2.5e-07", "2.5e-07"},
      {0, "0", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadableNumber(c.v), c.readable) << c.exact;
    EXPECT_EQ(ExactNumber(c.v), c.exact);
  }
}

TEST(CellText, TimesInEachFormat) {
  // Local format depends on the process time zone, and tzset makes the C library read the changed
  // TZ. 10:00 UTC then becomes 15:30.
  setenv("TZ", "Asia/Kolkata", 1);  // +05:30, no daylight saving
  tzset();
  struct Case {
    // Milliseconds since 1970, negative before it. -1500 rounds down to second -2 with 500 ms left
    // over, hence 58.500. The fraction is left out when it is zero.
    double ms;
    TimeFormat format;
    const char* text;
  } cases[] = {
      {1714557600000, TimeFormat::RFC3339, "2024-05-01T10:00:00Z"},
      {1714557600123, TimeFormat::RFC3339, "2024-05-01T10:00:00.123Z"},
      {-1500, TimeFormat::RFC3339, "1969-12-31T23:59:58.500Z"},
      {1714557600000, TimeFormat::Local, "2024-05-01T15:30:00+05:30"},
      {1714557600123, TimeFormat::Epoch, "1714557600123"},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeText(c.ms, c.format), c.text);
  // TZ belongs to the whole process, so later tests must not inherit this zone.
  unsetenv("TZ");
  tzset();
}

// Floats and uint8 become "number", but int64 keeps its own name. Nullable adds a question mark.
TEST(CellText, TypeNamesOfThisProduct) {
  struct Case {
    const char* element;
    bool nullable;
    const char* name;
  } cases[] = {{"float64", true, "number?"}, {"float32", false, "number"},   {"string", false, "string"},
               {"time.Time", true, "time?"}, {"bool", false, "boolean"},     {"json.RawMessage", true, "json?"},
               {"int64", false, "int64"},    {"uint8", true, "number?"},      {"", false, ""}};
  for (const auto& c : cases) EXPECT_EQ(ProductTypeName(c.element, c.nullable), c.name) << c.element;
}

}  // namespace
