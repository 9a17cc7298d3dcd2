// The serial report: both converter readings as four lines once each channel has a fresh one.
//
// Handshake (flags interrupt_adc_1/2: 0 idle, 1 ready, 2 taken): a pass reports only when the two
// flags add up to 4, which with the values the node writes means both readings are taken and not
// yet reported. Nothing changes on a pass that does not report.
//
// Invariants:
// - The four lines go out as one block: a write neither blocks nor yields, and nothing else is
//   called between them, so no other task's output lands inside a report.
// - A reading is loaded while its line is written, after both flags were seen taken; a converter
//   task stores the reading before its flag, so a report never carries an older reading than the
//   one that set the flag.
// - The flags return to idle only after all four lines are queued. A flag that holds 1 at that
//   point got a ready edge while the report was being written: it keeps it, so that conversion is
//   read instead of lost and the channel does not wait for its converter's next edge. The check and
//   the clear run with interrupts masked, so no edge can land between them and be overwritten.
#include <Energia.h>

#include "sensor.h"

volatile int printCounter;

void setupDisplayData() {
  Serial.begin(115200);
}

void loopDisplayData() {
  // Loaded one after the other, in this order; added as the board adds (wrapping, no trap), so a
  // host that writes extreme values cannot make the sum undefined.
  const int flag1 = interrupt_adc_1;
  const int flag2 = interrupt_adc_2;
  if ((int)((unsigned int)flag1 + (unsigned int)flag2) != 4) {
    return;
  }

  printCounter = Serial.println("a");
  printCounter = Serial.println(raw_adc_1, 2);
  printCounter = Serial.println("b");
  printCounter = Serial.println(raw_adc_2, 2);

  noInterrupts();
  if (interrupt_adc_1 != 1) {
    interrupt_adc_1 = 0;
  }
  if (interrupt_adc_2 != 1) {
    interrupt_adc_2 = 0;
  }
  interrupts();
}
