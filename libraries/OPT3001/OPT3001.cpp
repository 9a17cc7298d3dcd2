// The OPT3001 driver: configuration at start, register reads, and the scaling of the result
// register. See OPT3001.h for the contract.
#include "OPT3001.h"

#include <Energia.h>
#include <Wire.h>

static const uint8_t opt3001Address = 0x44;

static const uint8_t resultRegister = 0x00;
static const uint8_t configRegister = 0x01;
static const uint8_t lowLimitRegister = 0x02;
static const uint8_t highLimitRegister = 0x03;
static const uint8_t manufacturerIdRegister = 0x7E;
static const uint8_t deviceIdRegister = 0x7F;

const uint16_t opt3001::kMaxPolls;

// Opens the bus and queues the configuration write; the caller ends the transaction.
static void queueConfiguration() {
  // Range field 0xC (automatic), conversion time 800 ms, continuous conversions.
  const uint16_t writeByte = 0xCC10;

  Wire.begin();
  Wire.beginTransmission(opt3001Address);
  Wire.write(configRegister);
  Wire.write((uint8_t)(writeByte >> 8));
  Wire.write((uint8_t)(writeByte & 0xFF));
}

bool opt3001::begin() {
  queueConfiguration();
  // The bytes are only queued so far: this line is handed to the port before any of them goes out
  // on the bus, and while this task holds the bus lock.
  Serial.println("before ending transmission");
  const bool configured = Wire.endTransmission() == 0;
  Serial.println("return to life");
  return configured;
}

bool opt3001::writeConfiguration() {
  queueConfiguration();
  return Wire.endTransmission() == 0;
}

bool opt3001::readRegister(uint8_t registerName, uint16_t& value) {
  Wire.begin();
  Wire.beginTransmission(opt3001Address);
  Wire.write(registerName);
  if (Wire.endTransmission(true) != 0) {
    // The pointer may still select another register: a read now would return that one.
    return false;
  }

  if (Wire.requestFrom(opt3001Address, (uint8_t)2) != 2 || !waitForBytes(Wire, 2)) {
    return false;
  }
  // Taken as unsigned bytes; read() gives 0..255 while a byte is there, and the wait made sure.
  const unsigned int msb = (unsigned int)Wire.read();
  const unsigned int lsb = (unsigned int)Wire.read();
  value = (uint16_t)(msb * 256 + lsb);
  return true;
}

uint16_t opt3001::readRegister(uint8_t registerName) {
  uint16_t value = 0;
  readRegister(registerName, value);
  return value;
}

bool opt3001::readResult(uint32_t& result) {
  uint16_t raw = 0;
  if (!readRegister(resultRegister, raw)) {
    return false;
  }
  result = scaleResult(raw);
  return true;
}

uint32_t opt3001::readResult() {
  uint32_t result = 0;
  readResult(result);
  return result;
}

uint32_t opt3001::scaleResult(uint16_t raw) {
  const unsigned int exponent = (raw >> 12) & 0x0F;
  uint32_t result = raw & 0x0FFF;

  // The value is mantissa × 2^(exponent − 6): right shifts drop the fraction (exponents 0 to 5),
  // left shifts scale up to at most 4095 << 5 = 131040 (exponents 7 to 11). Exponents 12 to 15
  // are not scaled at all.
  if (exponent < 6) {
    result >>= (6 - exponent);
  } else if (exponent <= 11) {
    result <<= (exponent - 6);
  }
  return result;
}

uint16_t opt3001::readManufacturerId() {
  return readRegister(manufacturerIdRegister);
}

uint16_t opt3001::readDeviceId() {
  return readRegister(deviceIdRegister);
}

uint16_t opt3001::readConfigReg() {
  return readRegister(configRegister);
}

uint16_t opt3001::readLowLimitReg() {
  return readRegister(lowLimitRegister);
}

uint16_t opt3001::readHighLimitReg() {
  return readRegister(highLimitRegister);
}

bool opt3001::waitForBytes(Stream& source, int count) {
  for (uint16_t polls = 0; polls < kMaxPolls; polls++) {
    if (source.available() >= count) {
      return true;
    }
  }
  return false;
}
