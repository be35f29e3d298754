// Macros in query parameter values and root selectors: the dashboard's
// time range (${__from}, ${__to:date:iso}, ...) and the requesting user
// (${__user.login}, ...). Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framing/utils/timelayout.h"

namespace macros {

struct TimeRange {
  utils::Instant From;
  utils::Instant To;
};

struct User {
  std::string Login;
  std::string Name;
  std::string Email;
};

// Expands the time macros from, timeFrom, to, timeTo (in that order; each
// pass trims white space from both ends of the text), then, when a user is
// given, the user macros. Never fails.
std::string ApplyMacros(std::string_view text, const TimeRange& range, const User* user = nullptr);

// One time macro's expansion for an instant (shown in UTC) and the macro's
// argument text split at ",": Unix milliseconds without arguments, "date"
// or "iso" for the ISO form, "seconds" for Unix seconds, else a custom
// format of tokens (YYYY, MM, DD, HH, mm, ss, SSS, A, ...).
std::string ExpandTimeMacro(const utils::Instant& t, std::string_view argText);

// The ISO form: 2024-01-01T00:00:00.12Z (milliseconds without trailing
// zeros, no fraction when they are zero).
std::string FormatISO(const utils::Instant& t);

// Rewrites a custom format's tokens into a reference-instant layout.
std::string CustomFormatToLayout(std::string_view format);

// Tolerant time parsing: RFC 3339, then the given layout (unless empty or
// "auto"), then a fixed list of date, date-time and year-month layouts.
// Texts without zone information are taken as UTC.
std::optional<utils::Instant> GetTimeFromString(std::string_view text, std::string_view layout);

}  // namespace macros
