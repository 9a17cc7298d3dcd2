// Converter channel 1: the converter at 0x49, its ready line on board pin 32.
//
// The channel programs its converter for continuous conversion with the conversion-ready signal on
// its alert output, marks the channel ready from the falling edge of that line, and at the next
// pass reads the 16-bit result into data_adc_1 and raw_adc_1, leaving the handshake flag at 2 for
// the report task. It sends the host's rate code from sps_samples whenever that code differs from
// the one this channel last sent.
//
// Bus errors are handled where they happen; without one, traffic and timing are exactly those of
// a channel that checks nothing:
// - A threshold or configuration write that failed is sent again at the next pass, with the pause
//   that follows it at start-up, until the converter takes it. Until then the converter may never
//   signal ready, and the report task waits for both channels, so giving up would silence the
//   node for good.
// - The result pointer [0x00] that failed is sent again before the next read: without it the
//   converter's pointer stays on the configuration register, and every later read would return
//   the configuration word as if it were a result. So is one after a threshold write sent again
//   from the loop, which leaves the pointer on that threshold register.
// - A reading is taken only from a read that itself returned both bytes (requestFrom's own count).
//   After a failed read data_adc_1 and raw_adc_1 keep what they hold, and the flag still goes to
//   2, as after any pass that found it at 1.
// - previous_SPS and sent_sps_adc_1 record only a code the converter acknowledged.
#include <Energia.h>
#include <Wire.h>

#include "sensor.h"

volatile int interrupt_pin_adc_1 = 32;
volatile float raw_adc_1;
volatile unsigned int data_adc_1[2];
volatile int interrupt_adc_1;
// The rate code this channel last sent to its converter. Each channel compares sps_samples with its
// own record rather than only with the shared previous_SPS, so a change reaches this converter even
// if this task made no pass while the other channel was reprogramming its own.
volatile int sent_sps_adc_1;

static const int adc1Address = 0x49;

// Writes of this channel that the converter did not take and that are to be sent again: a set of
// the bits below. Only this channel's task touches it.
unsigned int pending_writes_adc_1;
static const unsigned int lowThresholdAdc1 = 1u << 0;
static const unsigned int highThresholdAdc1 = 1u << 1;
static const unsigned int configurationAdc1 = 1u << 2;
static const unsigned int resultPointerAdc1 = 1u << 3;

void adc1Interrupt();
void configureADC1();

static bool isPendingAdc1(unsigned int write) {
  return (pending_writes_adc_1 & write) != 0;
}

// One write transaction of a register pointer and `count` (0 or 2) data bytes. The write is
// pending afterwards exactly when the converter did not acknowledge all of it. True when it did.
static bool writeRegisterAdc1(unsigned int write, int pointer, int high, int low, int count) {
  Wire.beginTransmission(adc1Address);
  Wire.write(pointer);
  if (count == 2) {
    Wire.write(high);
    Wire.write(low);
  }
  const bool taken = Wire.endTransmission() == 0;
  if (taken) {
    pending_writes_adc_1 &= ~write;
  } else {
    pending_writes_adc_1 |= write;
  }
  // Any other register's write moves the converter's pointer off the result: it is sent again
  // before the next read (at start-up and after a rate change the configuration sends it at once).
  if (write != resultPointerAdc1) {
    pending_writes_adc_1 |= resultPointerAdc1;
  }
  return taken;
}

// Low threshold 0x0000 and high threshold 0x8000: the alert output becomes the ready signal.
static void writeLowThresholdAdc1() {
  writeRegisterAdc1(lowThresholdAdc1, 0x02, 0x00, 0x00, 2);
  delay(300);
}

static void writeHighThresholdAdc1() {
  writeRegisterAdc1(highThresholdAdc1, 0x03, 0x80, 0x00, 2);
  delay(300);
}

static bool writeResultPointerAdc1() {
  return writeRegisterAdc1(resultPointerAdc1, 0x00, 0, 0, 0);
}

void setupAdc1Data() {
  pinMode((uint8_t)interrupt_pin_adc_1, INPUT_PULLUP);
  attachInterrupt((uint8_t)interrupt_pin_adc_1, adc1Interrupt, FALLING);
  Wire.begin();

  writeLowThresholdAdc1();
  writeHighThresholdAdc1();
  configureADC1();
}

void loopAdc1Data() {
  if (isPendingAdc1(lowThresholdAdc1)) {
    writeLowThresholdAdc1();
  }
  if (isPendingAdc1(highThresholdAdc1)) {
    writeHighThresholdAdc1();
  }
  if (isPendingAdc1(configurationAdc1) || sent_sps_adc_1 != sps_samples) {
    configureADC1();
  }
  if (interrupt_adc_1 != 1) {
    return;
  }

  if (isPendingAdc1(resultPointerAdc1)) {
    writeResultPointerAdc1();
  }
  if (!isPendingAdc1(resultPointerAdc1) && Wire.requestFrom(adc1Address, 2) == 2 &&
      Wire.available() == 2) {
    data_adc_1[0] = Wire.read();
    data_adc_1[1] = Wire.read();
    // The result is 16-bit two's complement: codes above 32767 are negative, 0xFFFF being -1.
    float reading = (double)data_adc_1[0] * 256 + data_adc_1[1];
    if (reading > 32767) {
      reading = reading - 65536;
    }
    raw_adc_1 = reading;
  }
  interrupt_adc_1 = 2;
}

// Sends the rate code read once from sps_samples and records exactly that code, so a host write
// during the pause is seen as a change by the next pass instead of being recorded unsent.
void configureADC1() {
  int spsCode = sps_samples;
  // Shifted as unsigned: a negative code from the host must not make the shift undefined.
  int shiftedSPS = (int)((unsigned int)spsCode << 5);

  const bool configured = writeRegisterAdc1(configurationAdc1, 0x01, 0xC4, shiftedSPS & 0xFF, 2);
  if (configured) {
    sent_sps_adc_1 = spsCode;
  }
  delay(300);

  // Leave the pointer on the conversion result: passes read it with plain 2-byte reads.
  writeResultPointerAdc1();
  if (configured) {
    previous_SPS = spsCode;
  }
}

void adc1Interrupt() {
  interrupt_adc_1 = 1;
}
