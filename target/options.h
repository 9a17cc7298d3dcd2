// The image's inputs, chosen at start time on QEMU's command line (-append), read through
// semihosting before the node starts.
//
// Contract:
// - Words separated by spaces; the first is the image's name. Options:
//     --duration TIME       virtual run time: a whole number with `ms` or `s` (default 10s); the
//     run
//                           ends at the first tick at or after it (1,024 ticks a second)
//     --set KEY=VALUE       a fixed input (keys below); repeatable, the last one wins
//     --sps-samples CODE    the debug host's write of sps_samples (a decimal int) before the tasks
//                           start, as tavrel-sim's --host-write 0s:sps_samples=CODE
//     --change TIME:KEY=V   a converter's code changes at TIME (ms or s after time zero, as
//                           --duration; in order of time, at most 16): adc1.code or adc2.code,
//                           values as --set's. tavrel-sim's equivalent is a csv: input
//     --trace-i2c N         log the first N bus transactions on the console (see bus_trace.h)
//     --print-edges         instead of the node, print the formatter's edge values and end
// - Keys, each a whole number in decimal or 0x hex: adc1.code and adc2.code (0..0xFFFF, or a
//   signed code -32768..-1), hdc1010.temperature_raw, hdc1010.humidity_raw, opt3001.result_raw
//   (0..0xFFFF), kernel.heap_bytes (0..55832, the kernel heap's size: a smaller heap than the
//   board's, to see where the node runs out).
// - Anything else is refused with one line on the semihosting console naming the word, and the
//   image ends with kExitBadCommandLine.
#pragma once

#include <stdint.h>

#include "models.h"

namespace target {

struct Options {
  uint32_t duration_ms = 10000;
  bool print_edges = false;
  uint32_t trace_i2c = 0;
  bool sps_given = false;
  int32_t sps_samples = 0;
  uint16_t adc1_code = 0x0000;
  uint16_t adc2_code = 0x0000;
  uint16_t temperature_raw = 0x6000;
  uint16_t humidity_raw = 0x7000;
  uint16_t light_result_raw = 0x2271;
  uint32_t heap_bytes = 55832;
  models::Change changes[models::kMaxChanges];
  uint32_t change_count = 0;
};

// Reads and checks the command line; ends the image on a bad one.
Options read_options();

} // namespace target
