// A byte source that can also print: the face of a serial port as the sketch sees it.
//
// Contract:
// - `available()` is the number of bytes that can be read without waiting (0 if none).
// - `read()` removes and returns the next byte as 0..255, or -1 if none is available.
// - `peek()` returns what `read()` would, without removing it.
// - `flush()` returns once every byte already written has left the device; the default has nothing
//   pending and returns at once.
// - Compiled into the sketch as C++11: no heap, no exceptions, no RTTI.
#pragma once

#include "Print.h"

class Stream : public Print {
public:
  virtual int available() = 0;
  virtual int read() = 0;
  virtual int peek() = 0;
  virtual void flush() {}

protected:
  ~Stream() = default;
};
