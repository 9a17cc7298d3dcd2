// TwoWire's convenience overloads, the same on the host and on the target: each forwards to the
// call that each build implements on its own bus (platform/core/wire.cpp, target/wire.cpp), so an
// overload means the same in both. Compiled as the sketch is on the board (C++11, no exceptions,
// RTTI or heap).
#include <Wire.h>

void TwoWire::beginTransmission(int address) {
  beginTransmission(static_cast<uint8_t>(address));
}

// A repeated start is not modelled: the stop always goes out.
uint8_t TwoWire::endTransmission() {
  return endTransmission(true);
}

uint8_t TwoWire::requestFrom(uint8_t address, uint8_t quantity, uint8_t /*sendStop*/) {
  return requestFrom(address, quantity);
}

uint8_t TwoWire::requestFrom(int address, int quantity, int /*sendStop*/) {
  return requestFrom(address, quantity);
}
