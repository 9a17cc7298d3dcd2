// Humidity and temperature: the HDC1010 at 0x40 is configured once, then every cycle of a little
// under 1.5 s its temperature and humidity land in tempC_g, tempF_g and humidity_g.
//
// Invariants:
// - Each cycle carries exactly four transactions with 0x40, in this order: write 0x00, read two
//   bytes, write 0x01, read two bytes; each read follows its pointer write by 500 ticks, which
//   covers the sensor's conversion time many times over.
// - The three globals are stored together at the end of the cycle, humidity first, with nothing
//   in between.
// - A reading is converted only from two bytes this cycle received. When the bus layer does not
//   report both bytes, that quantity keeps the value already published (the start value 0.0 before
//   the first good reading) rather than a value decoded from bytes that were never received: from
//   nothing, or from the other quantity's bytes. A failure thus shows as a value not updated.
#include <Energia.h>
#include <Wire.h>

#include "sensor.h"

static const int hdc1010Address = 0x40;

static const uint8_t temperatureRegister = 0x00;
static const uint8_t humidityRegister = 0x01;
static const uint8_t configRegister = 0x02;

// Sets the sensor's register pointer; a pointer to a reading also starts that measurement.
static void selectRegister(uint8_t pointer) {
  Wire.beginTransmission(hdc1010Address);
  Wire.write(pointer);
  Wire.endTransmission();
}

// Reads two bytes into data, high byte first. False, with data untouched, when the bus layer does
// not report exactly two bytes.
static bool readTwoBytes(unsigned int data[2]) {
  Wire.requestFrom(hdc1010Address, 2);
  if (Wire.available() != 2) {
    return false;
  }
  data[0] = Wire.read();
  data[1] = Wire.read();
  return true;
}

void setuphdc1010() {
  Wire.begin();
  Serial.begin(115200);

  // Configuration high byte 0x30: heater on, temperature and humidity in sequence, 14-bit
  // resolution for both. The low byte is reserved, so it is not sent.
  Wire.beginTransmission(hdc1010Address);
  Wire.write(configRegister);
  Wire.write(0x30);
  Wire.endTransmission();
  delay(300);
}

void loophdc1010() {
  // Read only where a read has just filled it; zeroed all the same, so no path can ever see what
  // the stack held.
  unsigned int data[2] = {0, 0};
  float cTemp = tempC_g;
  float fTemp = tempF_g;
  float humidity = humidity_g;

  selectRegister(temperatureRegister);
  delay(500);
  if (readTwoBytes(data)) {
    const int32_t temp = (int32_t)(data[0] * 256 + data[1]);
    // In double precision, divide, multiply, subtract, then one rounding to single precision.
    cTemp = (float)((temp / 65536.0) * 165.0 - 40.0);
    // From the single-precision Celsius value, again with one rounding at the end.
    fTemp = (float)(cTemp * 1.8 + 32.0);
  }

  selectRegister(humidityRegister);
  delay(500);
  if (readTwoBytes(data)) {
    // The raw value passes through single precision (exactly: it has 16 bits) before the double
    // steps.
    const float raw = (float)(data[0] * 256 + data[1]);
    humidity = (float)(((double)raw / 65536.0) * 100.0);
  }

  humidity_g = humidity;
  tempC_g = cTemp;
  tempF_g = fTemp;
  delay(500);
}
