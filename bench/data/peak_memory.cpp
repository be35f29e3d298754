// Peak resident memory while encoding a 100 MB frame as an Arrow IPC file,
// reported as a multiple of the frame's size (goal: at most 2.2).
#include <sys/resource.h>

#include <cstdio>

#include "data/frame.h"

static long maxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

int main() {
  const long before = maxRssKiB();
  // 100 MB of column data: a nullable float64 column and a string column.
  constexpr size_t kRows = 5000000;
  data::NullableVector<double> v;
  data::Vector<std::string> s;
  v.Grow(kRows);
  s.Grow(kRows);
  size_t frameBytes = 0;
  for (size_t i = 0; i < kRows; ++i) {
    if (i % 10 == 0) v.AppendNull();
    else v.Append(double(i));
    s.Append(std::string(12, char('a' + i % 26)));
  }
  // Storage actually held: values, validity, and per-string objects.
  frameBytes = kRows * 8 + kRows / 8 + kRows * sizeof(std::string);
  data::Frame f("big");
  f.Fields.push_back(std::make_shared<data::Field>("v", std::nullopt, data::AnyVector(std::move(v))));
  f.Fields.push_back(std::make_shared<data::Field>("s", std::nullopt, data::AnyVector(std::move(s))));
  const long withFrame = maxRssKiB();
  auto bytes = f.MarshalArrow();
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().Message().c_str());
    return 1;
  }
  const long peak = maxRssKiB();
  double frameMB = double(withFrame - before) / 1024.0;
  std::printf("frame storage: %.1f MB (computed %.1f MB), arrow file: %.1f MB\n", frameMB, double(frameBytes) / 1e6,
              double(bytes->size()) / 1e6);
  std::printf("peak during encoding: %.1f MB = %.2fx frame size\n", double(peak - before) / 1024.0,
              double(peak - before) / double(withFrame - before));
  return 0;
}
