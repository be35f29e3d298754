/*
 * Scans text for BEGIN lines, pairs each with an END line of the same type and base64-decodes what
 * lies between. A candidate that fails a check is passed over and the scan resumes just after its
 * BEGIN marker. DecodeAllPEM repeats the single-block search on the remaining text until nothing
 * is found.
 */
#include "backend/proxy/pem.h"

#include <openssl/evp.h>

namespace proxy {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::optional<std::string> decodeBase64(std::string_view body) {
  std::string clean;
  for (char c : body)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean += c;
  // Whitespace is gone by now, so a complete encoding is a multiple of four characters; each four
  // give at most three bytes.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  EVP_DecodeInit(ctx);
  int n = 0, tail = 0;
  int rc = EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                            reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (rc >= 0) rc = EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_ENCODE_CTX_free(ctx);
  if (rc < 0) return std::nullopt;
  // Padding makes the result shorter than the buffer: "QQ==" reserves three bytes and decodes to
  // one.
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

std::optional<PEMBlock> DecodePEM(std::string_view text, std::string_view* rest) {
  size_t pos = 0;
  while (true) {
    size_t b = text.find(kBegin, pos);
    if (b == std::string_view::npos) return std::nullopt;
    // Moving past the marker before the checks lets each continue below make progress instead of
    // finding the same BEGIN again.
    pos = b + kBegin.size();
    if (b != 0 && text[b - 1] != '\n') continue;  // BEGIN must start a line
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < kDashes.size() || line.substr(line.size() - kDashes.size()) != kDashes) continue;
    std::string type(line.substr(0, line.size() - kDashes.size()));
    std::string endLine = std::string(kEnd) + type + std::string(kDashes);
    size_t e = text.find(endLine, eol + 1);
    if (e == std::string_view::npos) continue;
    std::string_view body = text.substr(eol + 1, e - eol - 1);
    // Header lines ("Proc-Type: ...") end at the first blank line.
    if (body.find(':') != std::string_view::npos) {
      // Base64 has no colon, so one in the body means header lines; the data begins after the two
      // newline characters.
      size_t blank = body.find("\n\n");
      if (blank == std::string_view::npos) continue;
      body = body.substr(blank + 2);
    }
    auto der = decodeBase64(body);
    if (!der) continue;
    // The remainder keeps the newline after the END line, so a following BEGIN still starts a
    // line. It is written only on success.
    if (rest) *rest = text.substr(e + endLine.size());
    return PEMBlock{std::move(type), std::move(*der)};
  }
}

std::vector<PEMBlock> DecodeAllPEM(std::string_view text) {
  std::vector<PEMBlock> out;
  // DecodePEM takes its text by value, so rest can be both the input and the output.
  std::string_view rest = text;
  while (auto b = DecodePEM(rest, &rest)) out.push_back(std::move(*b));
  return out;
}

}  // namespace proxy
