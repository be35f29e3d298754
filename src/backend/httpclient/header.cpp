#include "backend/httpclient/httpclient.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace httpclient {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (c == ' ') return std::string(name);  // not a token: left alone
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view name) const { return std::string(Lookup(name)); }

std::string_view Header::Lookup(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (base::EqualFoldASCII(k, name)) return v;
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (base::EqualFoldASCII(k, name)) out.push_back(v);
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return base::EqualFoldASCII(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  // Requests and answers carry a few fields: one allocation for them.
  if (fields_.capacity() == 0) fields_.reserve(kFewFields);
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return base::EqualFoldASCII(f.first, name); }),
                fields_.end());
}

std::string OperationName(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    auto u = static_cast<unsigned char>(method[i]);
    out += static_cast<char>(i == 0 ? std::toupper(u) : std::tolower(u));
  }
  return out;
}

}  // namespace httpclient
