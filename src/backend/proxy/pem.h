// A small PEM block reader: the checks on the configured certificates need
// block types and DER bodies, not just "did OpenSSL load something".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proxy {

struct PEMBlock {
  std::string type;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::string der;
};

// The first well-formed block in text (junk before it is skipped, as are
// malformed blocks); rest receives the text after it.
std::optional<PEMBlock> DecodePEM(std::string_view text, std::string_view* rest = nullptr);

// Every well-formed block, in order.
std::vector<PEMBlock> DecodeAllPEM(std::string_view text);

}  // namespace proxy
