// Converter channel 2: converter at 0x48, ready line on board pin 31.
#include <Energia.h>

#include "sensor.h"

volatile int interrupt_pin_adc_2 = 31;
volatile float raw_adc_2;
volatile unsigned int data_adc_2[2];
volatile int interrupt_adc_2;

void setupAdc2Data() {}

void loopAdc2Data() {}
