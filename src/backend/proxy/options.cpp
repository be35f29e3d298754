/*
 * Turns an option set into a fixed-length text key: the fields are written in a fixed order into
 * one string, which is then hashed with SHA-256 and printed as hex. A new field in Options or
 * ClientCfg must be written here as well, or sets differing only in it would share a key.
 */
#include "backend/proxy/options.h"

#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>

namespace proxy {
namespace {

// Length-prefixed fields so that no two different option sets serialise alike.
void put(std::string& out, std::string_view s) {
  // "ab" then "c" gives "2:ab;1:c;", while "a" then "bc" gives "1:a;2:bc;".
  out += std::to_string(s.size());
  out += ':';
  out += s;
  out += ';';
}

}  // namespace

std::string OptionsKey(const Options& o) {
  std::string s;
  put(s, o.Enabled ? "1" : "0");
  put(s, o.DatasourceName);
  put(s, o.DatasourceType);
  // The marker keeps absent credentials ("1:-;") apart from present but empty ones ("1:a;0:;0:;").
  put(s, o.Auth ? "a" : "-");
  if (o.Auth) {
    put(s, o.Auth->Username);
    put(s, o.Auth->Password);
  }
  put(s, o.Timeouts ? "t" : "-");
  if (o.Timeouts) {
    put(s, std::to_string(o.Timeouts->Timeout.count()));
    put(s, std::to_string(o.Timeouts->KeepAlive.count()));
  }
  put(s, o.ClientCfg ? "c" : "-");
  if (o.ClientCfg) {
    const auto& c = *o.ClientCfg;
    for (auto* f : {&c.ClientCert, &c.ClientKey, &c.ClientCertVal, &c.ClientKeyVal, &c.ProxyAddress, &c.ServerName})
      put(s, *f);
    // The count fixes where one list ends, so an entry moved from RootCAs to RootCAsVals changes
    // the key.
    put(s, std::to_string(c.RootCAs.size()));
    for (const auto& r : c.RootCAs) put(s, r);
    put(s, std::to_string(c.RootCAsVals.size()));
    for (const auto& r : c.RootCAsVals) put(s, r);
    put(s, c.AllowInsecure ? "1" : "0");
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Throwing keeps a failed digest from returning a key that different option sets would share.
  if (EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 digest failed");
  std::string hex;
  // Two hex digits and the terminating NUL.
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    hex += buf;
  }
  return hex;
}

}  // namespace proxy
