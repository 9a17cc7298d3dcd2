// Converter channel 2: the converter at 0x48, its ready line on board pin 31.
//
// The channel programs its converter for continuous conversion with the conversion-ready signal on
// its alert output, marks the channel ready from the falling edge of that line, and at the next
// pass reads the 16-bit result into data_adc_2 and raw_adc_2, leaving the handshake flag at 2 for
// the report task. It sends the host's rate code from sps_samples whenever that code differs from
// the one this channel last sent.
#include <Energia.h>
#include <Wire.h>

#include "sensor.h"

volatile int interrupt_pin_adc_2 = 31;
volatile float raw_adc_2;
volatile unsigned int data_adc_2[2];
volatile int interrupt_adc_2;
// The rate code this channel last sent to its converter. Each channel compares sps_samples with its
// own record rather than only with the shared previous_SPS, so a change reaches this converter even
// if this task made no pass while the other channel was reprogramming its own.
volatile int sent_sps_adc_2;

static const int adc2Address = 0x48;

void adc2Interrupt();
void configureADC2();

void setupAdc2Data() {
  pinMode((uint8_t)interrupt_pin_adc_2, INPUT_PULLUP);
  attachInterrupt((uint8_t)interrupt_pin_adc_2, adc2Interrupt, FALLING);
  Wire.begin();

  // Low threshold 0x0000 and high threshold 0x8000: the alert output becomes the ready signal.
  Wire.beginTransmission(adc2Address);
  Wire.write(0x02);
  Wire.write(0x00);
  Wire.write(0x00);
  Wire.endTransmission();
  delay(300);

  Wire.beginTransmission(adc2Address);
  Wire.write(0x03);
  Wire.write(0x80);
  Wire.write(0x00);
  Wire.endTransmission();
  delay(300);

  configureADC2();
}

void loopAdc2Data() {
  if (sent_sps_adc_2 != sps_samples) {
    configureADC2();
  }
  if (interrupt_adc_2 != 1) {
    return;
  }

  Wire.requestFrom(adc2Address, 2);
  if (Wire.available() == 2) {
    data_adc_2[0] = Wire.read();
    data_adc_2[1] = Wire.read();
  }
  // The result is 16-bit two's complement: codes above 32767 are negative, 0xFFFF being -1.
  float reading = (double)data_adc_2[0] * 256 + data_adc_2[1];
  if (reading > 32767) {
    reading = reading - 65536;
  }
  raw_adc_2 = reading;
  interrupt_adc_2 = 2;
}

// Sends the rate code read once from sps_samples and records exactly that code, so a host write
// during the pause is seen as a change by the next pass instead of being recorded unsent.
void configureADC2() {
  int spsCode = sps_samples;
  // Shifted as unsigned: a negative code from the host must not make the shift undefined.
  int shiftedSPS = (int)((unsigned int)spsCode << 5);

  Wire.beginTransmission(adc2Address);
  Wire.write(0x01);
  Wire.write(0xC4);
  Wire.write(shiftedSPS & 0xFF);
  Wire.endTransmission();
  sent_sps_adc_2 = spsCode;
  delay(300);

  // Leave the pointer on the conversion result: passes read it with plain 2-byte reads.
  Wire.beginTransmission(adc2Address);
  Wire.write(0x00);
  Wire.endTransmission();
  previous_SPS = spsCode;
}

void adc2Interrupt() {
  interrupt_adc_2 = 1;
}
