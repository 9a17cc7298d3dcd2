// Converter channel 1: converter at 0x49, ready line on board pin 32.
#include <Energia.h>

#include "sensor.h"

volatile int interrupt_pin_adc_1 = 32;
volatile float raw_adc_1;
volatile unsigned int data_adc_1[2];
volatile int interrupt_adc_1;

void setupAdc1Data() {}

void loopAdc1Data() {}
