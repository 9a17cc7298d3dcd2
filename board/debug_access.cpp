#include "board/debug_access.h"

#include "board/settings.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include <dlfcn.h>
#include <link.h>

namespace tavrel {

namespace {

// The program's own dynamic symbol table, read through its GNU hash section: a look-up by name
// costs a hash and a short chain. dladdr1, the portable way from an address to its symbol entry,
// scans every exported symbol (thousands: the program exports its libraries' symbols too) and
// cost most of a short run's start-up.
class ProgramSymbols {
public:
  ProgramSymbols() { dl_iterate_phdr(&ProgramSymbols::visit, this); }

  // The entry of the defined symbol `name` whose address is `address` (what dlsym found), or
  // nullptr when the table cannot tell: the caller then asks dladdr1.
  const ElfW(Sym) * find(const char* name, const void* address) const {
    if (symbols_ == nullptr || strings_ == nullptr || hash_ == nullptr) {
      return nullptr;
    }
    std::uint32_t hash = 5381;
    for (const char* c = name; *c != '\0'; ++c) {
      hash = hash * 33 + static_cast<unsigned char>(*c);
    }
    const std::uint32_t buckets = hash_[0];
    const std::uint32_t first_hashed = hash_[1];
    const std::uint32_t bloom_words = hash_[2];
    if (buckets == 0) {
      return nullptr;
    }
    const auto* bucket = reinterpret_cast<const std::uint32_t*>(
        reinterpret_cast<const ElfW(Addr)*>(hash_ + 4) + bloom_words);
    const std::uint32_t* chain = bucket + buckets;
    std::uint32_t index = bucket[hash % buckets];
    if (index < first_hashed) {
      return nullptr;
    }
    for (;;) {
      const std::uint32_t entry_hash = chain[index - first_hashed];
      const ElfW(Sym)& symbol = symbols_[index];
      // The low bit of a chain's hash marks its last entry; the others are the symbol's hash.
      if ((entry_hash | 1) == (hash | 1) && std::strcmp(strings_ + symbol.st_name, name) == 0 &&
          symbol.st_shndx != SHN_UNDEF &&
          reinterpret_cast<const void*>(base_ + symbol.st_value) == address) {
        return &symbol;
      }
      if ((entry_hash & 1) != 0) {
        return nullptr;
      }
      ++index;
    }
  }

private:
  static int visit(dl_phdr_info* info, std::size_t, void* data) {
    // The first object reported is the program itself.
    auto* self = static_cast<ProgramSymbols*>(data);
    self->base_ = info->dlpi_addr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
      if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) {
        continue;
      }
      const auto* dynamic =
          reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
      for (; dynamic->d_tag != DT_NULL; ++dynamic) {
        // glibc's loader relocates these entries in place; a loader that leaves them as offsets
        // from the load address gives values below it. A wrong guess only makes find() answer
        // nullptr (the symbol's address is checked against dlsym's), never a wrong entry.
        ElfW(Addr) where = dynamic->d_un.d_ptr;
        if (where < self->base_) {
          where += self->base_;
        }
        switch (dynamic->d_tag) {
        case DT_SYMTAB:
          self->symbols_ = reinterpret_cast<const ElfW(Sym)*>(where);
          break;
        case DT_STRTAB:
          self->strings_ = reinterpret_cast<const char*>(where);
          break;
        case DT_GNU_HASH:
          self->hash_ = reinterpret_cast<const std::uint32_t*>(where);
          break;
        default:
          break;
        }
      }
    }
    return 1; // the program only
  }

  ElfW(Addr) base_ = 0;
  const ElfW(Sym) * symbols_ = nullptr;
  const char* strings_ = nullptr;
  const std::uint32_t* hash_ = nullptr;
};

} // namespace

std::optional<ExportedSymbol> find_exported(const char* name, const void* address) {
  static const ProgramSymbols program;
  const ElfW(Sym)* symbol = program.find(name, address);
  if (symbol == nullptr) {
    return std::nullopt;
  }
  // ELF32_ST_TYPE and ELF64_ST_TYPE are the same: the low four bits.
  return ExportedSymbol{symbol->st_size, ELF64_ST_TYPE(symbol->st_info) == STT_OBJECT};
}

std::optional<std::size_t> find_host_variable(std::string_view name) {
  for (std::size_t i = 0; i < kHostVariables.size(); ++i) {
    if (kHostVariables[i].name == name) {
      return i;
    }
  }
  return std::nullopt;
}

std::vector<HostElement> all_host_elements() {
  std::vector<HostElement> elements;
  for (std::size_t i = 0; i < kHostVariables.size(); ++i) {
    for (std::uint8_t index = 0; index < kHostVariables[i].count; ++index) {
      elements.push_back({static_cast<std::uint8_t>(i), index});
    }
  }
  return elements;
}

HostWritePolicy::HostWritePolicy() {
  for (std::size_t i = 0; i < kHostVariables.size(); ++i) {
    if (kHostVariables[i].writable) {
      allow(i);
    }
  }
}

void HostWritePolicy::allow_all() {
  for (std::size_t i = 0; i < kHostVariables.size(); ++i) {
    allow(i);
  }
}

std::optional<HostTable> HostTable::resolve(std::string* error) {
  HostTable table;
  for (std::size_t i = 0; i < kHostVariables.size(); ++i) {
    const HostVariable& variable = kHostVariables[i];
    const std::string name(variable.name);
    void* address = dlsym(RTLD_DEFAULT, name.c_str());
    if (address == nullptr) {
      *error = "debug access: no global '" + name +
               "' in the program's dynamic symbol table (the sketch must be linked in and the "
               "program linked with -rdynamic)";
      return std::nullopt;
    }
    std::optional<ExportedSymbol> symbol = find_exported(name.c_str(), address);
    if (!symbol) {
      // A program without a GNU hash table: the slow, portable way.
      Dl_info info{};
      void* entry = nullptr;
      if (dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) {
        *error = "debug access: no symbol information for '" + name + "'";
        return std::nullopt;
      }
      const auto* found = static_cast<const ElfW(Sym)*>(entry);
      symbol = ExportedSymbol{found->st_size, ELF64_ST_TYPE(found->st_info) == STT_OBJECT};
    }
    const std::size_t element_bytes = host_element_bytes(variable.type);
    const std::size_t expected = variable.count * element_bytes;
    if (!symbol->is_object || symbol->size != expected) {
      *error = "debug access: '" + name + "' is a symbol of " + std::to_string(symbol->size) +
               " bytes, not a variable of " + std::to_string(expected);
      return std::nullopt;
    }
    if (reinterpret_cast<std::uintptr_t>(address) % element_bytes != 0) {
      *error = "debug access: '" + name + "' is not aligned to 32 bits";
      return std::nullopt;
    }
    table.words_[i] = address;
  }
  return table;
}

} // namespace tavrel
