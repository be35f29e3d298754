// Deterministic JSON test documents for the framing benchmarks.
#pragma once

#include <cstdint>
#include <string>

namespace benchdoc {

// A JSON array of n objects with 8 members of mixed kinds (integer, texts,
// float, boolean, null or number, a small list), about 100 bytes each.
inline std::string RowsDocument(size_t n) {
  static const char* const kCities[] = {"Berlin", "Lisbon", "Osaka", "Quito", "Perth", "Oslo"};
  std::string s;
  s.reserve(n * 104 + 2);
  s += '[';
  uint64_t x = 88172645463325252ull;
  char buf[256];
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (i) s += ',';
    int len = std::snprintf(
        buf, sizeof buf,
        "{\"id\":%zu,\"name\":\"user-%06zu\",\"score\":%.3f,\"active\":%s,\"city\":\"%s\","
        "\"note\":%s,\"ratio\":%.2f,\"tags\":[%u,%u]}",
        i, i % 1000000, static_cast<double>(x % 100000) / 1000.0, (x & 1) ? "true" : "false",
        kCities[x % 6], (x & 6) == 6 ? "null" : "7", static_cast<double>(x % 1000) / 1000.0,
        static_cast<unsigned>(x % 10), static_cast<unsigned>(x % 7));
    s.append(buf, static_cast<size_t>(len));
  }
  s += ']';
  return s;
}

// The same rows under "rows" of an object with other members before and
// after them, for a root selector such as "$.rows".
inline std::string SelectedRowsDocument(size_t n) {
  std::string s = R"({"meta":{"page":1,"source":"bench","tags":["a","b"],"total":)" + std::to_string(n) + "},\"rows\":";
  s += RowsDocument(n);
  s += R"(,"next":null,"status":"ok"})";
  return s;
}

// A request-echo answer of about 1 KB with a headers object.
inline std::string EchoDocument() {
  return R"({"args":{"from":"1704067200000","to":"1704153600000","q":"status:open"},)"
         R"("headers":{"Accept":"application/json","Accept-Encoding":"gzip, deflate, br",)"
         R"("Accept-Language":"en-GB,en;q=0.9","Cache-Control":"no-cache","Host":"echo.example.org",)"
         R"("Referer":"https://dashboards.example.org/d/abc123/overview?orgId=1&from=now-6h&to=now",)"
         R"("Sec-Fetch-Dest":"empty","Sec-Fetch-Mode":"cors","Sec-Fetch-Site":"same-origin",)"
         R"("User-Agent":"Vantora/11.0.0 (linux; amd64) pluma-datasource/1.0.0",)"
         R"("X-Amzn-Trace-Id":"Root=1-65a1b2c3-0123456789abcdef01234567",)"
         R"("X-Forwarded-For":"203.0.113.7, 198.51.100.23","X-Forwarded-Port":"443",)"
         R"("X-Forwarded-Proto":"https","X-Request-Id":"f3b1c2d4-5e6f-4a7b-8c9d-0e1f2a3b4c5d",)"
         R"("Traceparent":"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},)"
         R"("origin":"203.0.113.7","url":"https://echo.example.org/get?from=1704067200000&to=1704153600000&q=status%3Aopen",)"
         R"("json":null,"data":"","files":{},"form":{},"method":"GET","protocol":"https","note":"ok"})";
}

}  // namespace benchdoc
