// The end of a run: the report on the semihosting console and the exit status. See run_end.h.
#include "run_end.h"

#include <Energia.h>
#include <string.h>

#include "kernel.h"
#include "machine.h"
#include "models.h"
#include "print_edges.h"
#include "semihosting.h"
#include "sensor.h"
#include "serial_wire.h"
#include "startup.h"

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

void write_stack(const char* name, size_t used, size_t size) {
  semihosting::write("stack ");
  semihosting::write(name);
  semihosting::write(" ");
  semihosting::write_unsigned(static_cast<uint32_t>(used));
  semihosting::write(" ");
  semihosting::write_unsigned(static_cast<uint32_t>(size));
  semihosting::write("\n");
}

void write_int(const char* name, int value) {
  semihosting::write("var ");
  semihosting::write(name);
  semihosting::write(value < 0 ? " -" : " ");
  // Negating in unsigned arithmetic also covers the lowest int, whose magnitude, 2147483648, does
  // not fit in an int.
  semihosting::write_unsigned(value < 0 ? 0u - static_cast<uint32_t>(value)
                                        : static_cast<uint32_t>(value));
  semihosting::write("\n");
}

// Writes the bit pattern rather than a decimal, so no rounding hides a difference and NaNs stay
// distinct: 1.0 appears as 0x3F800000.
void write_float(const char* name, float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  semihosting::write("var ");
  semihosting::write(name);
  semihosting::write(" float ");
  write_hex(bits);
  semihosting::write("\n");
}

} // namespace

// Stops the activity, writes the report and exits with a status that depends on the tasks' stacks.
// It does not return to its caller.
void end_run() {
  // The wire stops first, at the end tick itself: what has left it by now is the run's output,
  // as on the simulator, whose port sends nothing after the run's last instant.
  serial_wire::stop();
  // Read before the report is written, so that the tick printed is the one at which the run
  // stopped.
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
  // The comparison keeps the unsigned subtraction from wrapping when the last stop bit ends at or
  // after the end tick; the gap is then reported as 0.
  semihosting::write_unsigned(
      static_cast<uint32_t>(end_cycles > last_end ? (end_cycles - last_end) * kNsPerCycle : 0));
  semihosting::write("\n");
  bool exhausted = false;
  for (const kernel::Task* task = kernel::first_created(); task != nullptr;
       task = task->created_next) {
    const size_t used = kernel::high_water(*task);
    // A high-water mark equal to the stack's size leaves no unused margin, so it already counts as
    // exhausted. The flag is kept while the loop goes on, so every task on the list is still
    // reported.
    exhausted = exhausted || used >= task->stack_bytes;
    write_stack(task->name, used, task->stack_bytes);
  }
  size_t size;
  // The call fills in size, so it stands in its own statement: nested in write_stack's arguments,
  // size might be read before it was set.
  const size_t idle = kernel::idle_high_water(&size);
  write_stack("idle", idle, size);
  const size_t handlers = main_stack_high_water(&size);
  write_stack("handlers", handlers, size);
  semihosting::write("heap ");
  semihosting::write_unsigned(static_cast<uint32_t>(kernel::heap_used()));
  semihosting::write(" ");
  semihosting::write_unsigned(static_cast<uint32_t>(kernel::heap_bytes()));
  semihosting::write("\n");

  write_int("sps_samples", sps_samples);
  write_int("previous_SPS", previous_SPS);
  write_int("light_reading", static_cast<int>(light_reading));
  write_float("humidity_g", humidity_g);
  write_float("tempC_g", tempC_g);
  write_float("tempF_g", tempF_g);
  write_float("raw_adc_1", raw_adc_1);
  write_float("raw_adc_2", raw_adc_2);
  write_int("data_adc_1[0]", static_cast<int>(data_adc_1[0]));
  write_int("data_adc_1[1]", static_cast<int>(data_adc_1[1]));
  write_int("data_adc_2[0]", static_cast<int>(data_adc_2[0]));
  write_int("data_adc_2[1]", static_cast<int>(data_adc_2[1]));
  // Only the tasks' stacks decide the status; the idle, handler and heap figures are just
  // reported.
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
