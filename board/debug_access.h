// Debug access: the node's host-visible variables, the one table of what a host attached through
// the debug connection may read and write, single-word access to them, and the one way a host
// writes one. Raw words here; how a host spells names and values is board/host_text.h.
//
// Contract:
// - `kHostVariables` is the table of these variables, made from their one list
//   (board/host_variables.h): name, type, element count (arrays are consecutive elements) and
//   whether the host may write it without being allowed explicitly.
//   Every element is one naturally aligned 32-bit word, but for a uint8 variable's one byte.
// - The board never includes the sketch's headers, so addresses are not written down anywhere:
//   `HostTable::resolve` finds each name in the running program's own dynamic symbol table, as a
//   debugger finds globals by name, and checks each symbol's size and alignment against the table.
//   The program must export its symbols (linked with -rdynamic); a name that does not resolve is
//   a start-up error that names it.
// - Threads: everything here but `HostTable::read`/`write` is pure and may run on any thread.
//   `read` and `write` touch the node's memory: call them on the simulator's thread only, where the
//   firmware's own accesses happen; each is one 32-bit load or store, never split.
// - Cost: none in virtual time. A host access goes through the debug connection, beside the
//   simulated processor, and spends none of its time.
#pragma once

#include "board/host_variables.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// The element types a host sees: `int`, `unsigned int`/`uint32_t` and `float`, all 32 bits wide,
// and one byte (an object without data members, such as a driver instance).
enum class HostType : std::uint8_t { int32, uint32, float32, uint8 };

struct HostVariable {
  std::string_view name;
  HostType type;
  std::uint8_t count; // 1, or the number of elements of an array
  bool writable;      // writable by default; a run may allow more (HostWritePolicy)
};

inline constexpr std::size_t kHostWordBytes = 4;

// The bytes of one element of `type`.
constexpr std::size_t host_element_bytes(HostType type) {
  return type == HostType::uint8 ? 1 : kHostWordBytes;
}

// The rows of board/host_variables.h, in its order.
#define TAVREL_HOST_VARIABLE_ROW(name, type, count, writable)                                      \
  HostVariable{#name, HostType::type, count, writable},
inline constexpr std::array kHostVariables{TAVREL_HOST_VARIABLES(TAVREL_HOST_VARIABLE_ROW)};
#undef TAVREL_HOST_VARIABLE_ROW

// What the sketch's globals stand for to a host, beside the list itself: the one place that names
// them by role, so that no tool spells the sketch's globals on its own.
constexpr bool is_host_variable(std::string_view name) {
  for (const HostVariable& variable : kHostVariables) {
    if (std::string_view(variable.name) == name) {
      return true;
    }
  }
  return false;
}
// The host's one input: the converters' requested data-rate code.
inline constexpr std::string_view kRateCodeVariable = "sps_samples";
// The node's measurements, as a summary shows them at a run's end.
inline constexpr std::array<std::string_view, 6> kReadingVariables{
    "raw_adc_1", "raw_adc_2", "humidity_g", "tempC_g", "tempF_g", "light_reading"};
// What a run's pictures sample through the table, in their order: the quantities a report
// publishes besides the converters' (which are taken off the bus), the rate code asked for and
// the one in force.
inline constexpr std::array<std::string_view, 5> kChartedVariables{
    "humidity_g", "tempC_g", "light_reading", "sps_samples", "previous_SPS"};
static_assert(is_host_variable(kRateCodeVariable));
static_assert([] {
  for (std::string_view name : kReadingVariables) {
    if (!is_host_variable(name)) {
      return false;
    }
  }
  for (std::string_view name : kChartedVariables) {
    if (!is_host_variable(name)) {
      return false;
    }
  }
  return true;
}());

// One word of the table: a variable (its index in kHostVariables) and an element of it.
struct HostElement {
  std::uint8_t variable = 0;
  std::uint8_t index = 0;
  bool operator==(const HostElement&) const = default;
};

// The variable's index in kHostVariables, by exact (case-sensitive) name.
std::optional<std::size_t> find_host_variable(std::string_view name);
// Every element in table order (arrays element by element): the columns of a watch, the lines of
// a dump.
std::vector<HostElement> all_host_elements();
// Which variables the host may write in this run.
class HostWritePolicy {
public:
  // The table's defaults: sps_samples only.
  HostWritePolicy();
  void allow(std::size_t variable) { allowed_ |= std::uint32_t{1} << variable; }
  void allow_all();
  bool allows(std::size_t variable) const { return (allowed_ >> variable & 1U) != 0; }

private:
  static_assert(kHostVariables.size() <= 32);
  std::uint32_t allowed_ = 0;
};

// An object the program exports, as its own dynamic symbol table describes it.
struct ExportedSymbol {
  std::size_t size;
  bool is_object; // a variable, not a function or anything else
};
// The exported symbol `name` defined at `address` (what dlsym gives for it), looked up by its
// hash in the program's GNU hash table: a hash and a short chain, where dladdr1 scans every
// exported symbol. nullopt when that table has no symbol of that name at that address, or the
// program has no such table.
std::optional<ExportedSymbol> find_exported(const char* name, const void* address);

// The table with each variable's address in this program.
class HostTable {
public:
  // Resolves every name of kHostVariables. On failure returns nullopt and sets *error, naming
  // the first variable that is missing or whose symbol does not match the table.
  static std::optional<HostTable> resolve(std::string* error);

  // One aligned 32-bit load or store of the element, or one byte's for a uint8 (simulator's
  // thread only). A byte's value is its unsigned value; a write stores the low 8 bits.
  std::uint32_t read(HostElement element) const {
    if (is_byte(element)) {
      return static_cast<const volatile std::uint8_t*>(words_[element.variable])[0];
    }
    return word(element)[0];
  }
  void write(HostElement element, std::uint32_t value) const {
    if (is_byte(element)) {
      static_cast<volatile std::uint8_t*>(words_[element.variable])[0] =
          static_cast<std::uint8_t>(value);
      return;
    }
    word(element)[0] = value;
  }
  // The variable's first word.
  const volatile void* address(std::size_t variable) const { return words_[variable]; }

private:
  // A float is read and written as its 32-bit pattern: may_alias makes that access legal for
  // any 32-bit object.
  using Word = std::uint32_t __attribute__((may_alias));

  static bool is_byte(HostElement element) {
    return kHostVariables[element.variable].type == HostType::uint8;
  }
  volatile Word* word(HostElement element) const {
    return static_cast<volatile Word*>(words_[element.variable]) + element.index;
  }
  std::array<volatile void*, kHostVariables.size()> words_{};
};

class Board;

// The one way a host writes the node's memory (the socket, a timed write, a scenario's step, a
// session): the word is stored, the kernel is told that tasks may see a change (so no skipped
// round hides it), and the trace records a `host_write` event with the value as a JSON number of
// its type and `via` naming the writer.
void write_host_word(Board& board, const HostTable& table, HostElement element, std::uint32_t word,
                     const char* via);

} // namespace tavrel
