/*
 * Expands time and user macros in a text, and reads times written in many ways. ApplyMacros
 * locates time macros with findMacros, has ExpandTimeMacro render each argument and puts the
 * result in with replaceAll; custom formats pass through CustomFormatToLayout before
 * utils::FormatTime prints them. GetTimeFromString goes the other way, from text to instant, and
 * its result depends on the order in which layouts are tried.
 */
#include "framing/macros/macros.h"

#include <vector>

#include "base/strings.h"

namespace macros {

namespace {

// Collects the result in a new string and resumes after each hit, so inserted text is not searched
// again, even when to contains from. An empty from would match without advancing, hence the early
// return.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

struct Match {
  std::string whole;
  std::string arg;
};

// Matches of \$\{__NAME:?(.*?)\} left to right, without overlap. The
// argument cannot span a line feed (the pattern's "." does not match one).
std::vector<Match> findMacros(const std::string& s, std::string_view name) {
  std::vector<Match> out;
  std::string head = "${__" + std::string(name);
  size_t pos = 0;
  while (true) {
    size_t p = s.find(head, pos);
    if (p == std::string::npos) break;
    size_t q = p + head.size();
    size_t close = q;
    while (close < s.size() && s[close] != '}' && s[close] != '\n') close++;
    if (close >= s.size() || s[close] != '}') {
      pos = p + 1;
      continue;
    }
    // Only the first colon is dropped: ${__from:date:iso} gives the argument "date:iso", and
    // ${__from} gives an empty one.
    size_t argStart = (q < close && s[q] == ':') ? q + 1 : q;
    out.push_back({s.substr(p, close + 1 - p), s.substr(argStart, close - argStart)});
    pos = close + 1;
  }
  return out;
}
}  // namespace

std::string FormatISO(const utils::Instant& t) {
  return utils::FormatTime(t.InUTC(), "2006-01-02T15:04:05.999Z");
}

std::string CustomFormatToLayout(std::string_view format) {
  static const std::pair<const char*, const char*> kTokens[] = {
      {"YYYY", "2006"}, {"YY", "06"},   {"MMMM", "January"}, {"MMM", "Jan"}, {"MM", "01"},
      {"M", "1"},       {"DD", "02"},   {"D", "2"},          {"hh", "03"},   {"h", "3"},
      {"HH", "15"},     {"mm", "04"},   {"m", "4"},          {"ss", "05"},   {"s", "5"},
      {"S", "0"},       {"A", "PM"},    {"zz", "MST"},       {"z", "MST"},   {"dddd", "Monday"},
      {"ddd", "Mon"},
  };
  std::string s(format);
  // The order of the table matters. Longer tokens go before their prefixes, and a token goes
  // before those whose output contains it: A after M, or the M of PM would become 1, and zz after
  // S, or MST would become M0T. YYYY-MM-DD HH:mm:ss.SSS ends as 2006-01-02 15:04:05.000.
  for (const auto& [from, to] : kTokens) replaceAll(s, from, to);
  return s;
}

std::string ExpandTimeMacro(const utils::Instant& instant, std::string_view argText) {
  utils::Instant t = instant.InUTC();
  std::vector<std::string> args = base::Split(argText, ',');
  if (args.empty() || args[0].empty()) return std::to_string(t.UnixMilli());
  if (args[0] == "date" && (args.size() == 1 || args[1] == ":iso")) return FormatISO(t);
  // Commas belong to a custom format, so the split is undone: "date:YYYY,MM" becomes "YYYY,MM" and
  // then the layout "2006,01". The form "date:iso" also gets its ISO text below, once its prefix
  // is gone.
  std::string format;
  for (size_t i = 0; i < args.size(); i++) {
    if (i) format += ',';
    format += args[i];
  }
  if (format.rfind("date:", 0) == 0) format.erase(0, 5);
  if (format == "iso") return FormatISO(t);
  if (format == "seconds") return std::to_string(t.unixSeconds);
  return utils::FormatTime(t, CustomFormatToLayout(format));
}

std::string ApplyMacros(std::string_view text, const TimeRange& range, const User* user) {
  std::string s(text);
  const std::pair<const char*, const utils::Instant*> kMacros[] = {
      {"from", &range.From}, {"timeFrom", &range.From}, {"to", &range.To}, {"timeTo", &range.To}};
  for (const auto& [name, instant] : kMacros) {
    // The matches are copies, so s may change inside the loop. A macro that occurs twice is
    // replaced everywhere on its first match, and the second finds nothing.
    for (const Match& m : findMacros(s, name)) {
      replaceAll(s, m.whole, ExpandTimeMacro(*instant, m.arg));
    }
    s = std::string(base::TrimUnicodeSpace(s));
  }
  // User values go in after the time passes, so a time macro inside a name stays plain text.
  // Without a user, these macros remain in the result.
  if (user) {
    replaceAll(s, "${__user.name}", user->Name);
    replaceAll(s, "${__user.email}", user->Email);
    replaceAll(s, "${__user.login}", user->Login);
  }
  return s;
}

namespace {

std::vector<std::string> buildLayouts() {
  std::vector<std::string> out;
  out.push_back("2006");
  const char* dates[] = {"2006-01-02", "2006-1-2", "2006/01/02", "2006/1/2", "01/02/2006", "1/2/2006"};
  const char* times[] = {"",
                         "15:04",
                         "15:04:05.999999999",
                         "15:04:05.999999999Z",
                         "15:04:05.999999999 -07:00",
                         "15:04:05 MST"};
  const char* seps[] = {"T", " "};
  for (const char* d : dates) {
    for (const char* t : times) {
      for (const char* sep : seps) {
        std::string c = std::string(base::TrimUnicodeSpace(std::string(d) + sep + t));
        if (c.size() >= 2 && c.compare(c.size() - 2, 2, " T") == 0) continue;
        out.push_back(std::move(c));
      }
    }
  }
  for (const char* ym : {"2006-01", "2006/01", "01-2006", "01/2006"}) out.push_back(ym);
  return out;
}

}  // namespace

std::optional<utils::Instant> GetTimeFromString(std::string_view text, std::string_view layout) {
  utils::Instant t;
  // RFC 3339 wins over the caller's layout, which in turn wins over the built-in list. The list
  // reads 03/04/2024 as 4 March, so day-first text needs a layout such as 02/01/2006.
  if (utils::TryParseTime(utils::kLayoutRFC3339, text, &t)) return t;
  if (!layout.empty() && layout != "auto" && utils::TryParseTime(layout, text, &t)) return t;
  static const std::vector<std::string> kLayouts = buildLayouts();
  for (const auto& l : kLayouts) {
    if (utils::TryParseTime(l, text, &t)) return t;
  }
  return std::nullopt;
}

}  // namespace macros
