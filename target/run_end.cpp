// The end of a run: the report on the semihosting console and the exit status. See run_end.h.
#include "run_end.h"

#include <Energia.h>
#include <OPT3001.h>
#include <string.h>

#include "board/host_variables.h"

#include "kernel.h"
#include "machine.h"
#include "models.h"
#include "print_edges.h"
#include "semihosting.h"
#include "sensor.h"
#include "serial_wire.h"
#include "startup.h"

// The light sensor's driver instance (tab opt3001); no header of the sketch declares it.
extern class opt3001 opt3001;

namespace target {

namespace {

// A whole-number division: a 25 MHz clock, for example, would give 40.
constexpr uint64_t kNsPerCycle = 1000000000u / kClockHz;

// Writes all eight digits, highest nibble first (shifts 28, 24 down to 0), so 255 appears as
// 0x000000FF.
void write_hex(uint32_t value) {
  char text[11] = "0x";
  for (int i = 0; i < 8; ++i) {
    const uint32_t nibble = (value >> (28 - 4 * i)) & 0xF;
    text[2 + i] = static_cast<char>(nibble < 10 ? '0' + nibble : 'A' + nibble - 10);
  }
  text[10] = '\0';
  semihosting::write(text);
}

// As write_unsigned, for 64 bits: the digits above the lowest nine, then those nine zero-padded.
void write_unsigned64(uint64_t value) {
  constexpr uint32_t kBillion = 1000000000;
  const uint32_t high = static_cast<uint32_t>(value / kBillion);
  const uint32_t low = static_cast<uint32_t>(value % kBillion);
  if (high != 0) {
    semihosting::write_unsigned(high);
    for (uint32_t place = kBillion / 10; place > 1 && low < place; place /= 10) {
      semihosting::write("0");
    }
  }
  semihosting::write_unsigned(low);
}

void write_stack(const char* name, size_t used, size_t size) {
  semihosting::write("stack ");
  semihosting::write(name);
  semihosting::write(" ");
  semihosting::write_unsigned(static_cast<uint32_t>(used));
  semihosting::write(" ");
  semihosting::write_unsigned(static_cast<uint32_t>(size));
  semihosting::write("\n");
}

// The host-visible variables' element types (board/host_variables.h): each one 32-bit word, but
// uint8, one byte (an object without data members).
enum class HostType { int32, uint32, float32, uint8 };

constexpr HostType host_type_of(const volatile int*) {
  return HostType::int32;
}
constexpr HostType host_type_of(const volatile unsigned int*) {
  return HostType::uint32;
}
constexpr HostType host_type_of(const volatile unsigned long*) {
  return HostType::uint32;
}
constexpr HostType host_type_of(const volatile float*) {
  return HostType::float32;
}
constexpr HostType host_type_of(const volatile class opt3001*) {
  return HostType::uint8;
}

// `var NAME VALUE`, NAME with `[index]` for an array's element: an int32 in signed decimal, a
// uint32 in decimal, a float32 as `float 0xBITS`.
void write_element(const char* name, int index, HostType type, uint32_t word) {
  semihosting::write("var ");
  semihosting::write(name);
  if (index >= 0) {
    semihosting::write("[");
    semihosting::write_unsigned(static_cast<uint32_t>(index));
    semihosting::write("]");
  }
  switch (type) {
  case HostType::int32:
    semihosting::write((word >> 31) != 0 ? " -" : " ");
    semihosting::write_unsigned((word >> 31) != 0 ? 0u - word : word);
    break;
  case HostType::uint32:
  case HostType::uint8:
    semihosting::write(" ");
    semihosting::write_unsigned(word);
    break;
  case HostType::float32:
    semihosting::write(" float ");
    write_hex(word);
    break;
  }
  semihosting::write("\n");
}

// One load of the variable, its bits as a word.
template <typename T> uint32_t word_of(const volatile T& variable) {
  const T value = variable;
  uint32_t word;
  memcpy(&word, &value, sizeof word);
  return word;
}

// An object's one byte, as the host reads it: an object without data members cannot be loaded
// as a value, so its storage is read.
uint32_t byte_of(const volatile class opt3001& object) {
  return *reinterpret_cast<const volatile uint8_t*>(&object);
}

template <HostType kType, unsigned kCount>
void write_variable(const char* name, const volatile class opt3001& object) {
  static_assert(kCount == 1 && sizeof(class opt3001) == 1 && kType == HostType::uint8,
                "a host-visible object is not the list's type");
  write_element(name, -1, kType, byte_of(object));
}

// The list's type and count must be the global's: one 32-bit word of that type per element.
template <HostType kType, unsigned kCount, typename T>
void write_variable(const char* name, const volatile T& variable) {
  static_assert(kCount == 1 && sizeof(T) == 4 && host_type_of(static_cast<T*>(nullptr)) == kType,
                "a host-visible variable is not the list's type");
  write_element(name, -1, kType, word_of(variable));
}

template <HostType kType, unsigned kCount, typename T, size_t N>
void write_variable(const char* name, const volatile T (&variable)[N]) {
  static_assert(kCount == N && sizeof(T) == 4 && host_type_of(static_cast<T*>(nullptr)) == kType,
                "a host-visible array is not the list's type or length");
  for (size_t i = 0; i < N; ++i) {
    write_element(name, static_cast<int>(i), kType, word_of(variable[i]));
  }
}

} // namespace

void end_run() {
  // The wire stops first, at the end tick itself: what has left it by now is the run's output,
  // as on the simulator, whose port sends nothing after the run's last instant.
  serial_wire::stop();
  const uint32_t end_tick = kernel::ticks();
  models::stop();

  semihosting::write("tavrel-target: run ended at tick ");
  semihosting::write_unsigned(end_tick);
  semihosting::write("\n");
  // Bytes that left the wire, and how long before the end tick the last stop bit ended (ns).
  const uint64_t last_end = serial_wire::last_end_cycles();
  const uint64_t end_cycles = kernel::end_cycles();
  semihosting::write("serial ");
  semihosting::write_unsigned(static_cast<uint32_t>(serial_wire::bytes_sent()));
  semihosting::write(" ");
  semihosting::write_unsigned(
      static_cast<uint32_t>(end_cycles > last_end ? (end_cycles - last_end) * kNsPerCycle : 0));
  semihosting::write("\n");
  for (unsigned i = 0; i < models::kConverters; ++i) {
    const models::Grid grid = models::grid(i);
    semihosting::write("conversions 0x");
    semihosting::write(grid.address == 0x49 ? "49 " : "48 ");
    semihosting::write_unsigned(grid.rate_code);
    semihosting::write(" ");
    semihosting::write_unsigned(grid.ends);
    semihosting::write(" ");
    write_unsigned64(grid.first_to_last_cycles);
    semihosting::write("\n");
  }
  bool exhausted = false;
  for (const kernel::Task* task = kernel::first_created(); task != nullptr;
       task = task->created_next) {
    const size_t used = kernel::high_water(*task);
    exhausted = exhausted || used >= task->stack_bytes;
    write_stack(task->name, used, task->stack_bytes);
  }
  size_t size;
  const size_t idle = kernel::idle_high_water(&size);
  write_stack("idle", idle, size);
  const size_t handlers = main_stack_high_water(&size);
  write_stack("handlers", handlers, size);
  semihosting::write("heap ");
  semihosting::write_unsigned(static_cast<uint32_t>(kernel::heap_used()));
  semihosting::write(" ");
  semihosting::write_unsigned(static_cast<uint32_t>(kernel::heap_bytes()));
  semihosting::write("\n");

  // Every host-visible variable, in the list's order.
#define TARGET_WRITE_VARIABLE(name, type, count, writable)                                         \
  write_variable<HostType::type, count>(#name, name);
  TAVREL_HOST_VARIABLES(TARGET_WRITE_VARIABLE)
#undef TARGET_WRITE_VARIABLE
  semihosting::exit(exhausted ? kExitStackExhausted : kExitOk);
}

// Flushes Serial first, so that output already queued is sent before the image ends. A null
// task_name is printed as "(unnamed)"; what must not be null.
void halt_no_heap(const char* what, const char* task_name) {
  Serial.flush();
  semihosting::write("tavrel-target: processor halted: no kernel heap for ");
  semihosting::write(what);
  semihosting::write(" ");
  semihosting::write(task_name != nullptr ? task_name : "(unnamed)");
  semihosting::write("\n");
  semihosting::exit(kExitHalted);
}

// Runs the shared table through Print in place of the node, one line per case. The type passed to
// print matters, as it selects the overload being exercised.
void print_edges_and_end() {
  Serial.begin(115200);
  for (size_t i = 0; i < print_edges::kCount; ++i) {
    const print_edges::Case& c = print_edges::kCases[i];
    switch (c.kind) {
    case print_edges::kFloat: {
      const uint32_t bits = static_cast<uint32_t>(c.bits);
      float value;
      memcpy(&value, &bits, sizeof value);
      Serial.print(value, c.arg);
      break;
    }
    case print_edges::kDouble: {
      double value;
      memcpy(&value, &c.bits, sizeof value);
      // Passed as a double, so that the narrowing to float happens inside Print and is part of
      // what is compared.
      Serial.print(value, c.arg);
      break;
    }
    case print_edges::kLong:
      // Going through int32_t restores the sign whatever the width of long: 0xFFFFFFFF becomes -1,
      // not 4294967295.
      Serial.print(static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(c.bits))), c.arg);
      break;
    case print_edges::kUnsignedLong:
      Serial.print(static_cast<unsigned long>(static_cast<uint32_t>(c.bits)), c.arg);
      break;
    }
    Serial.println();
  }
  // Exiting without this could lose the last lines still waiting to be sent.
  Serial.flush();
  semihosting::exit(kExitOk);
}

} // namespace target
