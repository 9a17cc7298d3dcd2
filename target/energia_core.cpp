// The Energia core on the target: Board_init, time, pins and the interrupt mask.
//
// Invariants:
// - Board_init reads the start-time inputs, starts the time base and the models, writes the
//   host's sps_samples if one was given, and arms the run's end; with --print-edges it prints the
//   formatter table and ends the run there.
// - noInterrupts()/interrupts() are the processor's PRIMASK: one bit, no nesting count.
// - millis() counts kernel ticks, 1,024 of them making 1,000 ms; micros() is the time base.
#include <Energia.h>

#include "bus_trace.h"
#include "clock.h"
#include "kernel.h"
#include "machine.h"
#include "models.h"
#include "options.h"
#include "pins.h"
#include "run_end.h"
#include "sensor.h"

namespace {

struct Pin {
  uint8_t number;
  uint8_t mode;
  bool input;
  int edge;
  void (*callback)();
};

Pin g_pins[2] = {{31, 0, false, 0, nullptr}, {32, 0, false, 0, nullptr}};

Pin* find(uint8_t number) {
  for (Pin& pin : g_pins) {
    if (pin.number == number) {
      return &pin;
    }
  }
  return nullptr;
}

} // namespace

namespace target::pins {

void falling_edge(uint8_t number) {
  Pin* pin = find(number);
  if (pin != nullptr && pin->input && pin->callback != nullptr &&
      (pin->edge == FALLING || pin->edge == CHANGE)) {
    pin->callback();
  }
}

} // namespace target::pins

extern "C" void Board_init(void) {
  const target::Options options = target::read_options();
  target::clock::start();
  if (options.print_edges) {
    target::print_edges_and_end();
  }
  target::bus_trace::start(options.trace_i2c);
  target::kernel::set_heap_bytes(options.heap_bytes);
  if (options.sps_given) {
    // The debug host's write at reset: after the static initialisers, before any task runs.
    sps_samples = options.sps_samples;
  }
  target::models::start({options.adc1_code, options.adc2_code, options.temperature_raw,
                         options.humidity_raw, options.light_result_raw, options.changes,
                         options.change_count});
  // The first tick at or after the duration: 1,024 ticks a second.
  const uint32_t end_tick =
      static_cast<uint32_t>((static_cast<uint64_t>(options.duration_ms) * 1024 + 999) / 1000);
  target::kernel::end_run_at(end_tick, &target::end_run);
}

void delay(uint32_t milliseconds) {
  target::kernel::sleep(milliseconds);
}

unsigned long millis(void) {
  return static_cast<unsigned long>(static_cast<uint64_t>(target::kernel::ticks()) * 1000 / 1024);
}

unsigned long micros(void) {
  return static_cast<unsigned long>(target::clock::now_cycles() / (target::kClockHz / 1000000));
}

void pinMode(uint8_t number, uint8_t mode) {
  if (Pin* pin = find(number)) {
    pin->mode = mode;
    pin->input = mode == INPUT || mode == INPUT_PULLUP;
  }
}

int digitalRead(uint8_t number) {
  // A ready line idles high (pulled up) and its pulse is an edge, not a level anyone can catch;
  // pins that are not modelled read LOW.
  const Pin* pin = find(number);
  return pin != nullptr && pin->mode == INPUT_PULLUP ? HIGH : LOW;
}

void attachInterrupt(uint8_t number, void (*callback)(void), int mode) {
  if (Pin* pin = find(number)) {
    const uint32_t primask = target::mask_interrupts();
    pin->edge = mode;
    pin->callback = callback;
    target::restore_interrupts(primask);
  }
}

void detachInterrupt(uint8_t number) {
  if (Pin* pin = find(number)) {
    const uint32_t primask = target::mask_interrupts();
    pin->callback = nullptr;
    target::restore_interrupts(primask);
  }
}

void noInterrupts(void) {
  asm volatile("cpsid i" ::: "memory");
}

void interrupts(void) {
  asm volatile("cpsie i" ::: "memory");
}
