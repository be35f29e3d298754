/*
 * Renders gathered families as the text exposition. ExpositionBytes gathers and passes the
 * families to EncodeText, which sizes one string and lets WriteFamily append each family in turn.
 * WriteFamily checks the names first, then writes the HELP and TYPE lines and one line per series,
 * or for a histogram its buckets, sum and count. The first error ends the encoding and the text
 * built so far is dropped, so a caller gets either the whole exposition or an error.
 */
#include "metrics/text_format.h"

#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/utf8.h"
#include "metrics/names.h"

namespace metrics {
namespace {

// HELP text escapes backslash and line feed; label values also the quote.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  std::string fixed;
  // Valid text is used in place; only broken text is copied. fixed is declared outside this block
  // because s refers to it through the rest of the function.
  if (!base::IsValidUTF8(s)) {
    fixed = SanitizeLabelValue(s);
    s = fixed;
  }
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\' && c != '\n' && (c != '"' || !quote)) continue;
    // Copies the run before the special character in one go, then its escape. Without any special
    // character the whole string is copied by the last append.
    out.append(s.data() + plain, i - plain);
    out += c == '\n' ? "\\n" : c == '"' ? "\\\"" : "\\\\";
    plain = i + 1;
  }
  out.append(s.data() + plain, s.size() - plain);
}

void appendUint(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 digits, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// `name{labels,extra} ` where labels is the series' pre-rendered pairs and
// extra an optional `le="..."`; braces only when there is something inside.
void appendSeriesStart(std::string& out, const std::string& name, std::string_view suffix,
                       const std::string& labels, std::string_view extra) {
  out += name;
  out += suffix;
  if (!labels.empty() || !extra.empty()) {
    out += '{';
    out += labels;
    if (!labels.empty() && !extra.empty()) out += ',';
    out += extra;
    out += '}';
  }
  out += ' ';
}

void renderLabels(std::string& out, const std::vector<LabelPair>& labels) {
  // The separator test below relies on starting empty; clearing also lets the caller reuse one
  // string for every series.
  out.clear();
  for (const auto& l : labels) {
    if (!out.empty()) out += ',';
    out += l.name;
    out += "=\"";
    appendEscaped(out, l.value, true);
    out += '"';
  }
}

base::Error checkNames(const MetricFamily& f) {
  if (!IsValidMetricName(f.name)) return base::Errorf("%q is not a valid metric name", f.name);
  for (const auto& s : f.samples) {
    for (const auto& l : s.labels) {
      if (!IsValidLabelName(l.name))
        return base::Errorf("%q is not a valid label name for metric %q", l.name, f.name);
      // WriteFamily adds its own "le" to the bucket lines, and a series label of that name would
      // appear twice.
      if (f.type == MetricType::Histogram && l.name == "le")
        return base::Errorf("\"le\" is not allowed as label name in histogram %q", f.name);
    }
  }
  return {};
}

}  // namespace

void AppendValue(std::string& out, double v) {
  // Small whole numbers are the common case and print as integers.
  if (v == 0) {
    out += '0';
    return;
  }
  // The bound keeps the cast to int64_t in range. NaN and the infinities fail this test and go to
  // FormatFloat, as do fractions and values from 1e6 up.
  if (std::fabs(v) < 1e6 && v == std::trunc(v)) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    out.append(buf, r.ptr);
    return;
  }
  out += base::FormatFloat(v);
}

base::Error WriteFamily(std::string& out, const MetricFamily& f) {
  // Done before anything is appended, so a refused family leaves out as it was.
  if (auto err = checkNames(f)) return err;
  out += "# HELP ";
  out += f.name;
  out += ' ';
  appendEscaped(out, f.help, false);
  out += "\n# TYPE ";
  out += f.name;
  out += ' ';
  out += MetricTypeName(f.type);
  out += '\n';
  std::string labels;
  // `le="..."` texts, reused while consecutive series share their bounds.
  std::vector<double> bounds;
  std::vector<std::string> les;
  for (const auto& s : f.samples) {
    renderLabels(labels, s.labels);
    if (f.type != MetricType::Histogram) {
      appendSeriesStart(out, f.name, "", labels, {});
      AppendValue(out, s.value);
      out += '\n';
      continue;
    }
    // Compares with the bounds of the previous series; with 100 series sharing 11 bounds, the
    // bounds are formatted 11 times instead of 1100. For the first series the list is empty, so
    // any bucket forces a rebuild.
    bool sameBounds = bounds.size() == s.buckets.size();
    for (size_t i = 0; sameBounds && i < bounds.size(); ++i) sameBounds = bounds[i] == s.buckets[i].upperBound;
    if (!sameBounds) {
      bounds.clear();
      les.clear();
      for (const auto& b : s.buckets) {
        bounds.push_back(b.upperBound);
        std::string le = "le=\"";
        AppendValue(le, b.upperBound);
        les.push_back(le + '"');
      }
    }
    for (size_t i = 0; i < s.buckets.size(); ++i) {
      // A +Inf bound in the sample would otherwise give two +Inf lines.
      if (std::isinf(bounds[i]) && bounds[i] > 0) continue;  // written last, from the count
      appendSeriesStart(out, f.name, "_bucket", labels, les[i]);
      appendUint(out, s.buckets[i].cumulativeCount);
      out += '\n';
    }
    appendSeriesStart(out, f.name, "_bucket", labels, "le=\"+Inf\"");
    appendUint(out, s.sampleCount);
    out += '\n';
    appendSeriesStart(out, f.name, "_sum", labels, {});
    AppendValue(out, s.sampleSum);
    out += '\n';
    appendSeriesStart(out, f.name, "_count", labels, {});
    appendUint(out, s.sampleCount);
    out += '\n';
  }
  return {};
}

base::Result<std::string> EncodeText(const std::vector<MetricFamily>& families) {
  // One allocation in the common case: a generous estimate of the lines.
  size_t estimate = 0;
  for (const auto& f : families) {
    estimate += 2 * f.name.size() + f.help.size() + 32;
    size_t lineSize = f.name.size() + 32;
    // The first sample's labels stand for those of all samples; the 4 covers the equals sign, two
    // quotes and a comma. A low estimate costs only a reallocation.
    if (!f.samples.empty())
      for (const auto& l : f.samples.front().labels) lineSize += l.name.size() + l.value.size() + 4;
    // A histogram series has three lines besides its buckets, +Inf, sum and count: 11 buckets make
    // 14 lines.
    for (const auto& s : f.samples) estimate += lineSize * (f.type == MetricType::Histogram ? s.buckets.size() + 3 : 1);
  }
  std::string out;
  out.reserve(estimate);
  for (const auto& f : families) {
    if (auto err = WriteFamily(out, f)) return err;
  }
  return out;
}

base::Result<std::string> ExpositionBytes(const Gatherer& gatherer) {
  auto families = gatherer.Gather();
  if (!families.ok()) return families.error();
  return EncodeText(*families);
}

const char* MetricTypeName(MetricType t) {
  switch (t) {
    case MetricType::Counter: return "counter";
    case MetricType::Gauge: return "gauge";
    case MetricType::Histogram: return "histogram";
    case MetricType::Untyped: return "untyped";
  }
  // Reached only for a value outside the enumerators, so the result is never null.
  return "untyped";
}

}  // namespace metrics
