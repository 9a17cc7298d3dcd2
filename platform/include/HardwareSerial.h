/* The board's serial ports: `Serial` on the first UART (eUSCI_A0, the USB serial bridge) and
 * `Serial1`, which the board offers on its second UART and nothing here uses.
 *
 * Contract:
 * - Both objects are constant-initialised, closed, before any static constructor runs.
 * - begin(baud): the first call that succeeds opens the port at `baud`, 8N1. Every later call
 *   returns at once and changes nothing, whatever its rate. A call that fails (a rate without a
 *   divider entry for the 48 MHz clock, or an injected fault) leaves the port closed and reports
 *   nothing; a later call tries again. `baud` is a 32-bit value on the board: wider host values are
 *   reduced modulo 2^32 first. Serial1 has no UART in this board model and never opens.
 * - write: copies the bytes into the port's transmit ring (128 bytes, at most 127 waiting), starts
 *   an idle transmitter and returns the number of bytes queued: all of them on an open port, 0 on a
 *   closed one (nothing is queued). A write never blocks and never yields. When the ring is full
 * the writer spins until the transmit interrupt has made room: virtual time goes on and interrupts
 *   are delivered, but no other task runs, so the bytes of one call reach the wire unbroken.
 * - flush(): spins the same way until every byte written has left the wire; returns at once on a
 *   closed port.
 * - available(), read(), peek(): the node reads nothing; they report no byte (0, -1, -1).
 * - Task context only (or the simulator's thread outside any task, in tests); never from an
 *   interrupt handler.
 * - Cost: each call (not each byte) costs the board's platform-call time, spent before the bytes
 * are queued; waiting for room or for the wire comes on top.
 * - Compiled into the sketch as C++11: no heap, no exceptions, no RTTI.
 */
#ifndef TAVREL_HARDWARESERIAL_H
#define TAVREL_HARDWARESERIAL_H

#include <stddef.h>
#include <stdint.h>

#include "Stream.h"

class HardwareSerial : public Stream {
public:
  explicit constexpr HardwareSerial(uint8_t module) : module_(module) {}

  void begin(unsigned long baud);

  using Print::write;
  size_t write(uint8_t byte) override;
  size_t write(const uint8_t* buffer, size_t size) override;

  int available() override;
  int read() override;
  int peek() override;
  void flush() override;

private:
  // Index of the UART on the board: 0 is eUSCI_A0.
  uint8_t module_;
};

extern HardwareSerial Serial;
extern HardwareSerial Serial1;

#endif
