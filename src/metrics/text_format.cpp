#include "metrics/text_format.h"

#include <charconv>
#include <cmath>

#include "base/format.h"
#include "metrics/names.h"

namespace metrics {
namespace {

// HELP text escapes backslash and line feed; label values also the quote.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  std::string fixed;
  if (!IsValidUTF8(s)) {
    fixed = SanitizeLabelValue(s);
    s = fixed;
  }
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// name{labels[,le="bound"]} value
void appendSampleLine(std::string& out, const std::string& name, std::string_view suffix,
                      const std::vector<LabelPair>& labels, const double* le, double value,
                      const uint64_t* count) {
  out += name;
  out += suffix;
  if (!labels.empty() || le) {
    out += '{';
    bool first = true;
    for (const auto& l : labels) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      appendEscaped(out, l.value, true);
      out += '"';
    }
    if (le) {
      if (!first) out += ',';
      out += "le=\"";
      AppendValue(out, *le);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  if (count)
    appendUint(out, *count);
  else
    AppendValue(out, value);
  out += '\n';
}

base::Error checkNames(const MetricFamily& f) {
  if (!IsValidMetricName(f.name)) return base::Errorf("%q is not a valid metric name", f.name);
  for (const auto& s : f.samples) {
    for (const auto& l : s.labels) {
      if (!IsValidLabelName(l.name))
        return base::Errorf("%q is not a valid label name for metric %q", l.name, f.name);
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
  if (std::fabs(v) < 1e6 && v == std::trunc(v)) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    out.append(buf, r.ptr);
    return;
  }
  out += base::FormatFloat(v);
}

base::Error WriteFamily(std::string& out, const MetricFamily& f) {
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
  for (const auto& s : f.samples) {
    if (f.type != MetricType::Histogram) {
      appendSampleLine(out, f.name, "", s.labels, nullptr, s.value, nullptr);
      continue;
    }
    for (const auto& b : s.buckets) {
      if (std::isinf(b.upperBound) && b.upperBound > 0) continue;  // written last from the count
      appendSampleLine(out, f.name, "_bucket", s.labels, &b.upperBound, 0, &b.cumulativeCount);
    }
    const double inf = INFINITY;
    appendSampleLine(out, f.name, "_bucket", s.labels, &inf, 0, &s.sampleCount);
    appendSampleLine(out, f.name, "_sum", s.labels, nullptr, s.sampleSum, nullptr);
    appendSampleLine(out, f.name, "_count", s.labels, nullptr, 0, &s.sampleCount);
  }
  return {};
}

base::Result<std::string> EncodeText(const std::vector<MetricFamily>& families) {
  std::string out;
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
  return "untyped";
}

}  // namespace metrics
