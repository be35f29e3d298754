/*
 * Maps code addresses to function names by reading the ELF files of the objects loaded in the
 * process. The constructor walks those objects once and records their address ranges, so objects
 * loaded later are not known. Lookup finds the object whose range holds the address, reads its
 * symbols on the first hit and picks the nearest symbol at or below the address. One mutex guards
 * the data that is filled in on demand.
 */
#include "profiling/pprof/symbolizer.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>


namespace pprof {
namespace {

std::string hex(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 0xf];
  }
  return s;
}

struct sym {
  uint64_t addr;
  uint64_t size;
  std::string name;
};

struct object {
  std::unique_ptr<ObjectInfo> info;
  // Added to a symbol's value in the file to get its run-time address: 0x1000 with a bias of
  // 0x7f0000000000 gives 0x7f0000001000.
  uint64_t bias = 0;
  bool loaded = false;
  std::vector<sym> syms;  // sorted by addr
};

// Reads the function symbols of an ELF file (the full table when present,
// else the dynamic one) and its build id.
void readElf(const std::string& path, uint64_t bias, object* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    close(fd);
    return;
  }
  size_t size = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping stays valid after the descriptor is closed.
  close(fd);
  if (map == MAP_FAILED) return;
  const auto* base = static_cast<const uint8_t*>(map);
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  // Subtracting instead of adding off and len keeps huge values from wrapping around. With a size
  // of 100, off 90 and len 20 fail because 20 > 10.
  auto inFile = [&](uint64_t off, uint64_t len) { return off <= size && len <= size - off; };
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
      eh->e_shentsize != sizeof(Elf64_Shdr) || !inFile(eh->e_shoff, uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr))) {
    munmap(map, size);
    return;
  }
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
  const Elf64_Shdr* table = nullptr;
  // The second pass, for the dynamic table, runs only if the first found no full table, as in a
  // stripped file.
  for (int pass = 0; pass < 2 && !table; ++pass)
    for (int i = 0; i < eh->e_shnum; ++i)
      if (sh[i].sh_type == (pass == 0 ? SHT_SYMTAB : SHT_DYNSYM)) table = &sh[i];
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_NOTE || !inFile(sh[i].sh_offset, sh[i].sh_size)) continue;
    const uint8_t* p = base + sh[i].sh_offset;
    const uint8_t* end = p + sh[i].sh_size;
    while (p + sizeof(Elf64_Nhdr) <= end) {
      const auto* nh = reinterpret_cast<const Elf64_Nhdr*>(p);
      const uint8_t* name = p + sizeof(Elf64_Nhdr);
      // Name and descriptor are each padded to 4 bytes: a length of 5 takes (5 + 3) & ~3 = 8.
      const uint8_t* desc = name + ((nh->n_namesz + 3) & ~3u);
      if (desc + nh->n_descsz > end) break;
      // The length of 4 includes the zero that ends "GNU".
      if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0)
        out->info->buildId = hex(desc, nh->n_descsz);
      p = desc + ((nh->n_descsz + 3) & ~3u);
    }
  }
  if (table && table->sh_link < eh->e_shnum && table->sh_entsize == sizeof(Elf64_Sym) &&
      inFile(table->sh_offset, table->sh_size)) {
    const Elf64_Shdr& strtab = sh[table->sh_link];
    if (inFile(strtab.sh_offset, strtab.sh_size)) {
      const char* strs = reinterpret_cast<const char*>(base + strtab.sh_offset);
      const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + table->sh_offset);
      size_t n = table->sh_size / sizeof(Elf64_Sym);
      for (size_t i = 0; i < n; ++i) {
        int type = ELF64_ST_TYPE(syms[i].st_info);
        // Keeps only functions defined in this file; imported ones have no code here.
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || syms[i].st_value == 0 || syms[i].st_shndx == SHN_UNDEF)
          continue;
        if (syms[i].st_name >= strtab.sh_size) continue;
        const char* nm = strs + syms[i].st_name;
        // Bounded by the rest of the string table, in case a name there has no terminating zero.
        size_t len = strnlen(nm, strtab.sh_size - syms[i].st_name);
        // The name is copied because the file is unmapped below.
        out->syms.push_back({syms[i].st_value + bias, syms[i].st_size, std::string(nm, len)});
      }
    }
  }
  munmap(map, size);
  std::sort(out->syms.begin(), out->syms.end(), [](const sym& a, const sym& b) { return a.addr < b.addr; });
}

int collect(dl_phdr_info* info, size_t, void* data) {
  auto* objects = static_cast<std::vector<object>*>(data);
  object o;
  o.info = std::make_unique<ObjectInfo>();
  o.bias = info->dlpi_addr;
  std::string path = info->dlpi_name ? info->dlpi_name : "";
  // The loader reports the main program first and with an empty name, so its path is taken from
  // /proc. A later object without a name keeps an empty path, and Lookup reads no file for it.
  if (path.empty() && objects->empty()) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) path.assign(buf, static_cast<size_t>(n));
  }
  o.info->path = path;
  bool first = true;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uint64_t start = info->dlpi_addr + ph.p_vaddr, limit = start + ph.p_memsz;
    // The range runs from the lowest segment start to the highest end, and the file offset is that
    // of the lowest segment.
    if (first || start < o.info->start) {
      o.info->start = start;
      o.info->fileOffset = ph.p_offset;
    }
    if (first || limit > o.info->limit) o.info->limit = limit;
    first = false;
  }
  if (!first) objects->push_back(std::move(o));
  // Zero tells dl_iterate_phdr to go on with the next object.
  return 0;
}

}  // namespace

std::string Demangle(const std::string& name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  // A name that is not mangled, such as "main", makes the call fail and is returned unchanged.
  if (status != 0 || !d) return name;
  std::string out(d);
  std::free(d);
  return out;
}

struct Symbolizer::impl {
  std::mutex mu;
  std::vector<object> objects;
  std::vector<std::unique_ptr<ObjectInfo>> infos;  // views for Objects()
};

Symbolizer::Symbolizer() : impl_(std::make_unique<impl>()) {
  dl_iterate_phdr(collect, &impl_->objects);
}

Symbolizer::~Symbolizer() = default;

const std::vector<std::unique_ptr<ObjectInfo>>& Symbolizer::Objects() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Copied once and then left alone, so the returned reference can be used without the lock. The
  // copies have other addresses than the objects that Lookup returns.
  if (impl_->infos.empty())
    for (auto& o : impl_->objects) impl_->infos.push_back(std::make_unique<ObjectInfo>(*o.info));
  return impl_->infos;
}

Symbol Symbolizer::Lookup(uint64_t addr) {
  std::lock_guard<std::mutex> g(impl_->mu);
  for (auto& o : impl_->objects) {
    if (addr < o.info->start || addr >= o.info->limit) continue;
    if (!o.loaded) {
      // Set before reading, so that a file that cannot be read is not tried again on each lookup.
      o.loaded = true;
      // Names that are not absolute paths, such as that of the kernel's vDSO, are not opened.
      if (!o.info->path.empty() && o.info->path[0] == '/') readElf(o.info->path, o.bias, &o);
    }
    Symbol s;
    s.object = o.info.get();
    // Finds the first symbol above addr, so the one before it is the candidate. With symbols at
    // 0x100 and 0x200, 0x1f0 finds 0x200 and steps back to 0x100; if that one has size 0x20 it
    // ends at 0x120, and the name stays empty.
    auto it = std::upper_bound(o.syms.begin(), o.syms.end(), addr, [](uint64_t a, const sym& x) { return a < x.addr; });
    if (it != o.syms.begin()) {
      --it;
      // Prefer a sized symbol that covers addr; unsized ones cover up to
      // the next symbol.
      if (it->size == 0 || addr < it->addr + it->size) {
        s.systemName = it->name;
        s.name = Demangle(it->name);
      }
    }
    // The object is returned even without a name, so callers can still tell which file the address
    // belongs to.
    return s;
  }
  return {};
}

}  // namespace pprof
