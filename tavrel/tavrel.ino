// The main tab. Its task does nothing but take its turn; it is also where the shared sensor state
// lives.
#include "sensor.h"

volatile int sps_samples = 3;
// Copied from sps_samples by static initialisation, before main runs.
volatile int previous_SPS = sps_samples;

volatile uint32_t light_reading;
volatile float humidity_g;
volatile float tempC_g;
volatile float tempF_g;

void setup() {}

void loop() {}
