// State shared by the sketch's tabs and read (and, for sps_samples, written) by a host attached
// through the debug connection.
//
// Every variable is one naturally aligned 32-bit word (data_adc_* two words), loaded and stored with
// single accesses and without locks. They are volatile so that every loop pass loads them afresh and
// sees the stores of interrupts, other tasks and the host.
#ifndef TAVREL_SENSOR_H
#define TAVREL_SENSOR_H

#include <stdint.h>

// Requested converter data-rate code; written by the host only. Only its three low bits reach the
// converters.
extern volatile int sps_samples;
// The data-rate code last sent to the converters; starts as a copy of sps_samples.
extern volatile int previous_SPS;

extern volatile uint32_t light_reading;
extern volatile float humidity_g;
extern volatile float tempC_g;
extern volatile float tempF_g;

// Converter channel 1 (tab Adc1Data).
extern volatile int interrupt_pin_adc_1;
extern volatile float raw_adc_1;
extern volatile unsigned int data_adc_1[2];
extern volatile int interrupt_adc_1;

// Converter channel 2 (tab Adc2Data).
extern volatile int interrupt_pin_adc_2;
extern volatile float raw_adc_2;
extern volatile unsigned int data_adc_2[2];
extern volatile int interrupt_adc_2;

// Byte count of the last line of the last report (tab DisplayData).
extern volatile int printCounter;

#endif
