// The serial report: both converter readings as four lines once each channel has a fresh one.
#include <Energia.h>

#include "sensor.h"

volatile int printCounter;

void setupDisplayData() {}

void loopDisplayData() {}
