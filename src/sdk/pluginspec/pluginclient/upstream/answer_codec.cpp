#include "sdk/pluginspec/pluginclient/upstream/answer_codec.h"

#include <cstring>

namespace pluginclient::upstream {

namespace {

constexpr std::string_view kMagic = "PA1";

void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void putText(std::string& out, std::string_view s) {
  putU64(out, s.size());
  out += s;
}

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  std::optional<uint64_t> u64() {
    if (b_.size() < 8) return std::nullopt;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(b_[i])) << (8 * i);
    b_.remove_prefix(8);
    return v;
  }
  std::optional<std::string_view> text() {
    auto n = u64();
    if (!n || *n > b_.size()) return std::nullopt;
    std::string_view s = b_.substr(0, *n);
    b_.remove_prefix(*n);
    return s;
  }
  bool done() const { return b_.empty(); }

 private:
  std::string_view b_;
};

}  // namespace

std::string EncodeAnswer(const httpclient::Response& r, int64_t storedAtMs) {
  std::string out;
  size_t n = 64 + r.Status.size() + r.Proto.size() + r.URL.size() + r.Body.size();
  for (const auto& [k, v] : r.Headers.Fields()) n += 16 + k.size() + v.size();
  out.reserve(n);
  out += kMagic;
  putU64(out, static_cast<uint64_t>(storedAtMs));
  putU64(out, static_cast<uint64_t>(r.StatusCode));
  putText(out, r.Status);
  putText(out, r.Proto);
  putText(out, r.URL);
  putU64(out, r.Headers.Fields().size());
  for (const auto& [k, v] : r.Headers.Fields()) {
    putText(out, k);
    putText(out, v);
  }
  putText(out, r.Body);
  return out;
}

std::optional<StoredAnswer> DecodeAnswer(std::string_view bytes) {
  if (!bytes.starts_with(kMagic)) return std::nullopt;
  Reader in(bytes.substr(kMagic.size()));
  StoredAnswer a;
  auto at = in.u64();
  auto code = in.u64();
  if (!at || !code || *code > 999) return std::nullopt;
  a.storedAtMs = static_cast<int64_t>(*at);
  a.response.StatusCode = static_cast<int>(*code);
  auto status = in.text(), proto = in.text(), url = in.text();
  auto fields = in.u64();
  if (!status || !proto || !url || !fields) return std::nullopt;
  a.response.Status = std::string(*status);
  a.response.Proto = std::string(*proto);
  a.response.URL = std::string(*url);
  for (uint64_t i = 0; i < *fields; ++i) {
    auto k = in.text(), v = in.text();
    if (!k || !v) return std::nullopt;
    a.response.Headers.Add(*k, *v);
  }
  auto body = in.text();
  if (!body || !in.done()) return std::nullopt;
  a.response.Body = std::string(*body);
  return a;
}

}  // namespace pluginclient::upstream
