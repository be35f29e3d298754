// Maps program addresses to function names from the symbol tables of the
// loaded objects (the executable and its shared libraries), read straight
// from their ELF files; names are demangled.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pprof {

struct ObjectInfo {
  std::string path;
  uint64_t start = 0;  // lowest loaded address
  uint64_t limit = 0;  // one past the highest
  uint64_t fileOffset = 0;
  std::string buildId;  // hex, empty when the object has none
};

struct Symbol {
  std::string name;        // demangled
  std::string systemName;  // as in the symbol table
  const ObjectInfo* object = nullptr;
};

class Symbolizer {
 public:
  Symbolizer();
  ~Symbolizer();
  // The function containing addr; name empty when unknown. object is set
  // whenever addr lies in a loaded object.
  Symbol Lookup(uint64_t addr);
  const std::vector<std::unique_ptr<ObjectInfo>>& Objects() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Demangles a C++ symbol name; other names are returned as they are.
std::string Demangle(const std::string& name);

}  // namespace pprof
