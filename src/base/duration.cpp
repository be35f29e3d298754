/*
 * Converts between duration text and milliseconds. Parsing adds up number and unit parts as
 * doubles and rounds once at the end; formatting splits the count into units by division.
 */
#include "base/duration.h"

#include <cmath>

#include "base/format.h"

namespace base {

namespace {

struct Unit {
  size_t length = 0;  // 0: no unit here
  double millis = 0;
};

// The unit at the start of text ("ms" before "m").
Unit unitAt(std::string_view text) {
  if (text.substr(0, 2) == "ms") return {2, 1.0};
  if (text.substr(0, 1) == "s") return {1, 1000.0};
  if (text.substr(0, 1) == "m") return {1, 60000.0};
  if (text.substr(0, 1) == "h") return {1, 3600000.0};
  return {};
}

}  // namespace

Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] {
    return Errorf("invalid duration %q (expected a number with ms, s, m or h, such as \"30s\")",
                        std::string(text));
  };
  std::string_view rest = text;
  if (rest.empty()) return invalid();
  double total = 0;
  // Each round takes one number and its unit, in no required order: "1m30s" adds 60000 and 30000
  // to give 90000.
  while (!rest.empty()) {
    size_t digits = 0;
    double value = 0, scale = 1;
    bool fraction = false;
    while (digits < rest.size() && ((rest[digits] >= '0' && rest[digits] <= '9') || rest[digits] == '.')) {
      char c = rest[digits++];
      if (c == '.') {
        if (fraction) return invalid();
        fraction = true;
      } else if (fraction) {
        // For "1.5", scale drops to 0.1 and 5 * 0.1 is added to 1.
        scale /= 10;
        value += (c - '0') * scale;
      } else {
        value = value * 10 + (c - '0');
      }
    }
    // Rejects a missing number, a sign or a lone "."; ".5s" and "5.s" pass.
    if (digits == 0 || (digits == 1 && fraction)) return invalid();
    Unit unit = unitAt(rest.substr(digits));
    if (unit.length == 0) return invalid();
    total += value * unit.millis;
    // A year is far beyond any sensible setting; it also keeps the sum exact.
    if (total > 365.0 * 24 * 3600000) return invalid();
    rest.remove_prefix(digits + unit.length);
  }
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(total)));
}

std::string FormatDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  // Zero would skip every part below and leave the text empty.
  if (ms == 0) return "0s";
  std::string out;
  if (ms < 0) {
    out = "-";
    ms = -ms;
  }
  // Under a minute a fractional second stays in one part: 1500 gives "1500ms", while 61500 gives
  // "1m1s500ms".
  if (ms % 1000 != 0 && ms < 60000) return out + std::to_string(ms) + "ms";
  int64_t h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, rest = ms % 1000;
  if (h) out += std::to_string(h) + "h";
  if (m) out += std::to_string(m) + "m";
  if (s) out += std::to_string(s) + "s";
  if (rest) out += std::to_string(rest) + "ms";
  return out;
}

}  // namespace base
