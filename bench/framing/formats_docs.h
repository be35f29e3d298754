// The rows of rows_doc.h written as CSV, NDJSON and XML, for the framing
// benchmarks of answers that are not JSON.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace benchdoc {

enum class Shape { Csv, Ndjson, Xml };

// n rows with the members of RowsDocument (tags as one text cell in CSV,
// repeated elements in XML).
inline std::string RowsIn(Shape shape, size_t n) {
  static const char* const kCities[] = {"Berlin", "Lisbon", "Osaka", "Quito", "Perth", "Oslo"};
  std::string s;
  s.reserve(n * 130 + 64);
  if (shape == Shape::Csv) s += "id,name,score,active,city,note,ratio,tags\n";
  if (shape == Shape::Xml) s += "<?xml version=\"1.0\"?>\n<rows>\n";
  uint64_t x = 88172645463325252ull;
  char buf[512];
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    double score = static_cast<double>(x % 100000) / 1000.0, ratio = static_cast<double>(x % 1000) / 1000.0;
    const char* active = (x & 1) ? "true" : "false";
    const char* city = kCities[x % 6];
    bool nullNote = (x & 6) == 6;
    unsigned t1 = static_cast<unsigned>(x % 10), t2 = static_cast<unsigned>(x % 7);
    int len = 0;
    switch (shape) {
      case Shape::Csv:
        len = std::snprintf(buf, sizeof buf, "%zu,user-%06zu,%.3f,%s,%s,%s,%.2f,\"[%u,%u]\"\n", i, i % 1000000, score,
                            active, city, nullNote ? "" : "7", ratio, t1, t2);
        break;
      case Shape::Ndjson:
        len = std::snprintf(buf, sizeof buf,
                            "{\"id\":%zu,\"name\":\"user-%06zu\",\"score\":%.3f,\"active\":%s,\"city\":\"%s\","
                            "\"note\":%s,\"ratio\":%.2f,\"tags\":[%u,%u]}\n",
                            i, i % 1000000, score, active, city, nullNote ? "null" : "7", ratio, t1, t2);
        break;
      case Shape::Xml:
        len = std::snprintf(buf, sizeof buf,
                            "<row id=\"%zu\"><name>user-%06zu</name><score>%.3f</score><active>%s</active>"
                            "<city>%s</city><note>%s</note><ratio>%.2f</ratio><tag>%u</tag><tag>%u</tag></row>\n",
                            i, i % 1000000, score, active, city, nullNote ? "" : "7", ratio, t1, t2);
        break;
    }
    s.append(buf, static_cast<size_t>(len));
  }
  if (shape == Shape::Xml) s += "</rows>\n";
  return s;
}

}  // namespace benchdoc
