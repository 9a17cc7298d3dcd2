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
    Dl_info info{};
    void* symbol_entry = nullptr;
    if (dladdr1(address, &info, &symbol_entry, RTLD_DL_SYMENT) == 0 || symbol_entry == nullptr) {
      *error = "debug access: no symbol information for '" + name + "'";
      return std::nullopt;
    }
    const auto* symbol = static_cast<const ElfW(Sym)*>(symbol_entry);
    const std::size_t expected = variable.count * kHostWordBytes;
    // ELF32_ST_TYPE and ELF64_ST_TYPE are the same: the low four bits.
    if (ELF64_ST_TYPE(symbol->st_info) != STT_OBJECT || symbol->st_size != expected) {
      *error = "debug access: '" + name + "' is a symbol of " + std::to_string(symbol->st_size) +
               " bytes, not a variable of " + std::to_string(expected);
      return std::nullopt;
    }
    if (reinterpret_cast<std::uintptr_t>(address) % kHostWordBytes != 0) {
      *error = "debug access: '" + name + "' is not aligned to 32 bits";
      return std::nullopt;
    }
    table.words_[i] = address;
  }
  return table;
}

} // namespace tavrel
