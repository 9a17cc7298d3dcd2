// The node's off-chip parts as the image carries them, on one model bus: the two converters
// (0x49 ready on pin 32, 0x48 ready on pin 31), the HDC1010 (0x40) and the OPT3001 (0x44). Each
// holds a fixed input chosen at start; their register behaviour is the simulator's device models'
// (devices/), cut down to what fixed inputs need.
//
// Contract:
// - bus_write / bus_read: one transaction with the part at `address`; false is a NACK (no part
//   there, a pointer naming no register, or an HDC1010 read before its measurement ended). They
//   take no time themselves: the bus layer accounts for the bus time. Task context.
// - Registers are selected by a pointer that persists between transactions; a write's first byte
//   sets it, the next two (MSB first) go to a writable register; reads return the selected register
//   MSB first and repeat it (the HDC1010 returns humidity after temperature from pointer 0x00).
// - Converter: registers 0x00 result (0 at reset), 0x01 configuration (reset 0x8583), 0x02 low and
//   0x03 high threshold (0x8000, 0x7FFF). A configuration write with MODE (bit 8) clear restarts
//   continuous conversion at the rate of bits 7..5 (8, 16, 32, 64, 128, 250, 475, 860 per second),
//   paced by its own hardware timer (TIMER0 for 0x49, TIMER1 for 0x48): each conversion end
//   latches the fixed code and, in conversion-ready mode (low threshold MSB 0, high threshold MSB
//   1, comparator queue not 0b11), makes a falling edge on the ready pin. MODE set stops it.
// - Conversion grid: with P the simulator's period (converter_registers::conversion_period_ps)
//   and w the time base's count when the write reached the model, the n-th end falls on the cycle
//   nearest w + n·P (halves later), give or take one cycle and the same few cycles of set-up for
//   every n, however long the run: the fraction of a cycle in P is carried from end to end, never
//   dropped, so the grid keeps the simulator's rate exactly.
// - HDC1010: pointer 0x00 or 0x01 starts a measurement (temperature then humidity when
//   configuration bit 12 is set, 6.35 ms + 6.5 ms; humidity only 6.5 ms); registers 0x00 and 0x01
//   read 0 until the first one ends; 0x02 configuration (reset 0x1000, high byte writable),
//   0xFE 0x5449, 0xFF 0x1000.
// - Input changes: a converter's code may change at given times (`Change`, ms after tick 0, the
//   simulator's time zero); a conversion that ends at or after a change's time latches the new
//   code, as the simulator's converter samples a step-hold (csv) input at the conversion's end.
// - OPT3001: 0x00 result (0 until the first conversion ends), 0x01 configuration (reset 0xC810;
//   continuous modes convert every 100 ms or 800 ms per bit 11, from the write), 0x02 0xC000,
//   0x03 0xBFFF, 0x7E 0x5449, 0x7F 0x3001.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace target::models {

struct Change {
  uint32_t at_ms;
  uint8_t converter; // 1 (0x49) or 2 (0x48)
  uint16_t code;
};
constexpr uint32_t kMaxChanges = 16;

struct Inputs {
  uint16_t adc1_code;
  uint16_t adc2_code;
  uint16_t temperature_raw;
  uint16_t humidity_raw;
  uint16_t light_result_raw;
  // In order of time; at most kMaxChanges.
  const Change* changes;
  uint32_t change_count;
};

void start(const Inputs& inputs);
// Stops the converters' timers (at the run's end).
void stop();

// A converter's grid since its last configuration write, as its timer's underflows fell (read
// from the time base and the timer's own counter in each end's interrupt, each within a cycle):
// the data-rate code, the ends so far, and the cycles from the first of them to the last.
struct Grid {
  uint8_t address;
  uint8_t rate_code;
  uint32_t ends;
  uint64_t first_to_last_cycles;
};
constexpr unsigned kConverters = 2;
// `index` 0 is 0x49, 1 is 0x48.
Grid grid(unsigned index);
bool bus_write(uint8_t address, const uint8_t* bytes, size_t count);
bool bus_read(uint8_t address, uint8_t* bytes, size_t count);

} // namespace target::models
