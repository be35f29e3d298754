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
  for (size_t i = 0; i < spans_.size(); ++i)
    if (base::EqualFoldASCII(nameAt(i), name)) return valueAt(i);
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (size_t i = 0; i < spans_.size(); ++i)
    if (base::EqualFoldASCII(nameAt(i), name)) out.emplace_back(valueAt(i));
  return out;
}

bool Header::Has(std::string_view name) const {
  for (size_t i = 0; i < spans_.size(); ++i)
    if (base::EqualFoldASCII(nameAt(i), name)) return true;
  return false;
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  // Requests and answers carry a few fields: one allocation for their
  // texts and one for their places, grown only for more.
  if (spans_.capacity() == 0) spans_.reserve(kFewFields);
  if (text_.capacity() < kFewBytes) text_.reserve(std::max(kFewBytes, name.size() + value.size()));
  Span s;
  s.name = text_.size();
  s.nameLen = name.size();
  text_.append(name);
  // Canonical form, as CanonicalHeaderKey gives it, in place.
  if (name.find(' ') == std::string_view::npos) {
    bool upper = true;
    for (size_t i = s.name; i < text_.size(); ++i) {
      auto u = static_cast<unsigned char>(text_[i]);
      text_[i] = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
      upper = text_[i] == '-';
    }
  }
  s.value = text_.size();
  s.valueLen = value.size();
  text_.append(value);
  spans_.push_back(s);
}

void Header::Del(std::string_view name) {
  if (!Has(name)) return;
  Header kept;
  for (size_t i = 0; i < spans_.size(); ++i) {
    if (base::EqualFoldASCII(nameAt(i), name)) continue;
    Span s = spans_[i];
    s.name = kept.text_.size();
    kept.text_.append(nameAt(i));
    s.value = kept.text_.size();
    kept.text_.append(valueAt(i));
    kept.spans_.push_back(s);
  }
  *this = std::move(kept);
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
