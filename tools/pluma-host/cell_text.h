// How pluma-host writes single values for people: numbers to 10
// significant digits, times as RFC 3339 (or epoch milliseconds, or local
// time). Field type names are in type_names.h.
#pragma once

#include <string>

namespace plumahost {

enum class TimeFormat { RFC3339, Epoch, Local };

// "rfc3339", "epoch" or "local"; false for anything else.
bool ParseTimeFormat(const std::string& text, TimeFormat* out);

// The shortest text that reads back as v rounded to 10 significant digits
// (23.580999999999996 → "23.581"), never in exponent form below 1e21.
std::string ReadableNumber(double v);
// Every digit: the shortest text that reads back as v exactly.
std::string ExactNumber(double v);

// Milliseconds since the epoch in the chosen form: "2024-05-01T10:00:00Z"
// (fraction only when there is one), "1714557600000", or the local time
// with its offset ("2024-05-01T12:00:00+02:00").
std::string TimeText(double epochMs, TimeFormat format);

}  // namespace plumahost
