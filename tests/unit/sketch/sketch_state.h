// The sketch's shared globals for the tests that run its tabs: the node fixture (support/) with the
// sketch's own header, and the one reset of every global a tab keeps between passes.
//
// Contract:
// - Header-only, test code only, for the tests that link the sketch's object (this folder's
//   binary alone).
// - `reset_shared_state()` gives the sketch's shared globals and the tabs' pending-write records
//   their start values; tests that run tabs call it first, since the globals outlive any one test.
#pragma once

#include "support/node_fixture.h"
#include "tavrel/sensor.h"

// The tabs' records of writes a device did not take, which they send again; each tab's own, so
// not in the shared header, and reset here since they outlive any one test.
extern unsigned int pending_writes_adc_1;
extern unsigned int pending_writes_adc_2;
extern bool hdc1010_configuration_pending;
extern bool opt3001_configuration_pending;

namespace tavrel::testing {

inline void reset_shared_state() {
  sps_samples = 3;
  previous_SPS = 3;
  light_reading = 0;
  humidity_g = 0;
  tempC_g = 0;
  tempF_g = 0;
  interrupt_pin_adc_1 = 32;
  raw_adc_1 = 0;
  data_adc_1[0] = 0;
  data_adc_1[1] = 0;
  interrupt_adc_1 = 0;
  interrupt_pin_adc_2 = 31;
  raw_adc_2 = 0;
  data_adc_2[0] = 0;
  data_adc_2[1] = 0;
  interrupt_adc_2 = 0;
  printCounter = 0;
  pending_writes_adc_1 = 0;
  pending_writes_adc_2 = 0;
  hdc1010_configuration_pending = false;
  opt3001_configuration_pending = false;
}

} // namespace tavrel::testing
