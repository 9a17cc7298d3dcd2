// Humidity and temperature: the HDC1010 at 0x40 is configured once, then every cycle of a little
// under 1.5 s its temperature and humidity land in tempC_g, tempF_g and humidity_g.
//
// Invariants:
// - Each cycle carries exactly four transactions with 0x40, in this order: write 0x00, read two
//   bytes, write 0x01, read two bytes; each read follows its pointer write by 500 ticks, which
//   covers the sensor's conversion time many times over.
// - The three globals are stored together at the end of the cycle, humidity first, with nothing
//   in between.
// - A reading is converted only from two bytes its own read returned (requestFrom's own count),
//   and only when the pointer write before it was acknowledged: after a failed pointer write the
//   sensor's pointer is still on the other register, so the read is skipped rather than taken as
//   the wrong quantity. Otherwise that quantity keeps the value already published (the start value
//   0.0 before the first good reading), never a value decoded from bytes that were not its own. A
//   failure thus shows as a value not updated. A pointer write is sent every cycle, so a failed
//   one needs no retry of its own.
// - A configuration write that failed is sent again at the start of each cycle until the sensor
//   takes it; the cycle's own pauses follow as in any cycle, so its length stays what it was.
// - Without a bus error the traffic and timing are those of a cycle that checks nothing.
#include <Energia.h>
#include <Wire.h>

#include "sensor.h"

static const int hdc1010Address = 0x40;

static const uint8_t temperatureRegister = 0x00;
static const uint8_t humidityRegister = 0x01;
static const uint8_t configRegister = 0x02;

// A configuration write not yet taken by the sensor.
bool hdc1010_configuration_pending;

// Sets the sensor's register pointer; a pointer to a reading also starts that measurement. True
// when the sensor acknowledged it.
static bool selectRegister(uint8_t pointer) {
  Wire.beginTransmission(hdc1010Address);
  Wire.write(pointer);
  return Wire.endTransmission() == 0;
}

// Reads two bytes into data, high byte first. False, with data untouched, when the read itself did
// not return both bytes.
static bool readTwoBytes(unsigned int data[2]) {
  if (Wire.requestFrom(hdc1010Address, 2) != 2 || Wire.available() != 2) {
    return false;
  }
  data[0] = Wire.read();
  data[1] = Wire.read();
  return true;
}

// Configuration high byte 0x30: heater on, temperature and humidity in sequence, 14-bit
// resolution for both. The low byte is reserved, so it is not sent.
static void writeConfiguration() {
  Wire.beginTransmission(hdc1010Address);
  Wire.write(configRegister);
  Wire.write(0x30);
  hdc1010_configuration_pending = Wire.endTransmission() != 0;
}

void setuphdc1010() {
  Wire.begin();
  Serial.begin(115200);

  writeConfiguration();
  delay(300);
}

void loophdc1010() {
  // Read only where a read has just filled it; zeroed all the same, so no path can ever see what
  // the stack held.
  unsigned int data[2] = {0, 0};
  float cTemp = tempC_g;
  float fTemp = tempF_g;
  float humidity = humidity_g;

  if (hdc1010_configuration_pending) {
    writeConfiguration();
  }

  const bool temperatureSelected = selectRegister(temperatureRegister);
  delay(500);
  if (temperatureSelected && readTwoBytes(data)) {
    const int32_t temp = (int32_t)(data[0] * 256 + data[1]);
    // In double precision, divide, multiply, subtract, then one rounding to single precision.
    cTemp = (float)((temp / 65536.0) * 165.0 - 40.0);
    // From the single-precision Celsius value, again with one rounding at the end.
    fTemp = (float)(cTemp * 1.8 + 32.0);
  }

  const bool humiditySelected = selectRegister(humidityRegister);
  delay(500);
  if (humiditySelected && readTwoBytes(data)) {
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
